// Entity photos and attachments: kinds and owner types, permissions, size
// limits, records of other commerces, and the write kept only with its
// change record.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/catalogue/attachments.hpp"
#include "core/catalogue/images.hpp"
#include "core/catalogue/photos.hpp"
#include "tests/core/catalogue/catalogue_fixture.hpp"
#include "tests/support/image_data.hpp"

namespace tarveno::catalogue {
namespace {

// Each commerce gets one product and one purchase. PRD-F and ACH-2 belong to COM-2, and the tests
// use them to show that an owner of COM-1 gets NotFound for records that do exist.
class ImagesStoreTest : public testing::CatalogueTest {
  protected:
    void SetUp() override {
        // The base must run first, because the rows below refer to the commerces it writes.
        CatalogueTest::SetUp();
        add_product("PRD-A", "A");
        add_product("PRD-F", "F", 0, "COM-2");
        exec("INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1', 'COM-1', 'S1'), ('SUP-2', 'COM-2', 'S2')");
        exec("INSERT INTO purchases (id, commerce_id, supplier_id, ref) VALUES ('ACH-1', 'COM-1', 'SUP-1', 'ACH-1'), "
             "('ACH-2', 'COM-2', 'SUP-2', 'ACH-2')");
    }
    const std::string png = testing::data_url("png", testing::png_bytes(10, 10));
};

TEST_F(ImagesStoreTest, PhotoRefusalsAndTargets) {
    struct Case {
        const char* name;
        const MemberContext* who;
        EntityPhotoInput in;
        ErrorKind kind;
        std::string text;
    };
    // Each row breaks one rule. No client CLI-1 is written by the fixture, yet the keeper gets a
    // permission error, so the right is decided before the record is looked up. USR-X exists but
    // is a member of COM-2 only, which is why the owner of COM-1 does not find it.
    const Case cases[] = {
        {"plural kind", &owner, {"products", "PRD-A", png}, ErrorKind::Validation, "Type d'entité invalide."},
        {"capital kind", &owner, {"Product", "PRD-A", png}, ErrorKind::Validation, "Type d'entité invalide."},
        {"client needs creer_vente", &keeper, {"client", "CLI-1", png}, ErrorKind::Permission,
         "Permission « creer_vente » refusée pour le rôle « Gestionnaire de stock »"},
        {"leading space", &owner, {"product", "PRD-A", " " + png}, ErrorKind::Validation,
         std::string(kImageFormatRefused)},
        {"too large", &owner, {"product", "PRD-A", testing::png_url_of_size(1'500'001)}, ErrorKind::Validation,
         std::string(kImageTooLarge)},
        {"another commerce's product", &owner, {"product", "PRD-F", png}, ErrorKind::NotFound, ""},
        {"another commerce", &owner, {"commerce", "COM-2", png}, ErrorKind::NotFound, ""},
        {"account without membership", &owner, {"account", "USR-X", png}, ErrorKind::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = save_entity_photo(conn(), *c.who, c.in);
        // Reading error() needs a refusal, so an unexpected success ends the whole test here and
        // not just this row.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // Checked once after the loop: no refused case may leave a change record or a photo.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE photo_path IS NOT NULL"), 0);
}

TEST_F(ImagesStoreTest, PhotoSetClearAndCapture) {
    // The limit is inclusive: 1,500,000 characters pass here, while 1,500,001 are refused in the
    // test above.
    ASSERT_TRUE(save_entity_photo(conn(), owner, {"product", "PRD-A", testing::png_url_of_size(1'500'000)}));
    EXPECT_EQ(count("SELECT length(photo_path) FROM products WHERE id='PRD-A'"), 1'500'000);
    EXPECT_NE(text("SELECT updated_at FROM products WHERE id='PRD-A'"), "2026-01-01T00:00:00+00:00");
    // Input made only of white space clears the photo to NULL instead of being refused as a bad
    // image.
    ASSERT_TRUE(save_entity_photo(conn(), owner, {"product", "PRD-A", " \n "}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE photo_path IS NULL AND id='PRD-A'"), 1);
    // An account with a disabled membership here may get a photo; its updated_at stays.
    exec("UPDATE memberships SET mstatus='Désactivé' WHERE id='MBR-V'");
    std::string before = text("SELECT updated_at FROM accounts WHERE id='USR-V'");
    ASSERT_TRUE(save_entity_photo(conn(), owner, {"account", "USR-V", png}));
    EXPECT_EQ(text("SELECT updated_at FROM accounts WHERE id='USR-V'"), before);
    ASSERT_TRUE(save_entity_photo(conn(), owner, {"commerce", "COM-1", png}));
    // The inner query sorts by ROWID so that the types come out in the order of writing. Product
    // appears twice because clearing a photo is recorded like setting one.
    EXPECT_EQ(text("SELECT group_concat(entity_type, ' ') FROM (SELECT * FROM sync_operations ORDER BY ROWID)"),
              "product product account commerce");
    // A failing capture leaves the photo as it was.
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_operations BEGIN SELECT RAISE(ABORT, 'refus'); END");
    // The trigger aborts the insert of the change record. The photo was cleared earlier, so
    // finding it still NULL afterwards shows that the new image was undone with the failed record.
    EXPECT_EQ(save_entity_photo(conn(), owner, {"product", "PRD-A", png}).error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE photo_path IS NULL AND id='PRD-A'"), 1);
    exec("DROP TRIGGER refuse");
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    EXPECT_EQ(save_entity_photo(conn(), owner, {"product", "PRD-A", png}).error().kind, ErrorKind::CommerceBlocked);
}

// The membership that lets an account's photo be changed is read under the
// write's lock: a membership removed while the request waits for that lock
// is seen, and nothing is written.
TEST_F(ImagesStoreTest, AccountPhotoChecksTheMembershipUnderTheWriteLock) {
    // The request gets its own connection, since this thread goes on using conn() while the
    // request runs.
    auto request_conn = db_.open_another();
    Status saved;
    // The lock is taken before the thread starts; otherwise the request could finish its write
    // before the membership is removed.
    std::unique_lock writer(db::writer_lock());
    std::thread request([&] { saved = save_entity_photo(*request_conn, owner, {"account", "USR-V", png}); });
    // By now the request waits for the lock; whatever it read before, it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec("DELETE FROM memberships WHERE id='MBR-V'");
    writer.unlock();
    // The join comes before any look at saved, which the other thread writes.
    request.join();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id='USR-V' AND photo_path IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

TEST_F(ImagesStoreTest, Attachments) {
    // The kind is compared exactly, so a capital letter or a plural is an unknown kind.
    EXPECT_EQ(add_attachment(conn(), owner, "Purchase", "ACH-1", png).error().text, "Type de pièce jointe inconnu.");
    EXPECT_EQ(add_attachment(conn(), owner, "purchases", "ACH-1", png).error().text, "Type de pièce jointe inconnu.");
    EXPECT_EQ(add_attachment(conn(), owner, "purchase", "ACH-2", png).error().kind, ErrorKind::NotFound);
    // The seller may not add a file to a purchase but may list its files, as shown further down.
    EXPECT_EQ(add_attachment(conn(), seller, "purchase", "ACH-1", png).error().kind, ErrorKind::Permission);
    // The bytes are a PNG declared as JPEG: the content has to agree with the declared type.
    EXPECT_EQ(add_attachment(conn(), owner, "purchase", "ACH-1", "data:image/jpeg;base64," + testing::base64(
                  testing::png_bytes(1, 1))).error().text,
              std::string(kImageFormatRefused));
    // Attachments have a higher limit than photos: 2,500,000 characters pass and one more is
    // refused.
    EXPECT_EQ(add_attachment(conn(), owner, "purchase", "ACH-1", testing::png_url_of_size(2'500'001)).error().text,
              std::string(kImageTooLarge));
    auto a = add_attachment(conn(), owner, "purchase", "ACH-1", testing::png_url_of_size(2'500'000)).value();
    EXPECT_EQ(a.id.substr(0, 4), "ATT-");
    EXPECT_EQ(list_attachments(conn(), seller, "purchase", "ACH-1").value().size(), 1u);
    EXPECT_EQ(list_attachments(conn(), owner, "purchase", "ACH-2").error().kind, ErrorKind::NotFound);
    EXPECT_EQ(delete_attachment(conn(), other, a.id).error().kind, ErrorKind::NotFound);
    // A failed delete record keeps the row.
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_operations BEGIN SELECT RAISE(ABORT, 'refus'); END");
    // With the trigger in place both the delete and the add fail. The count of 1 then covers two
    // things: the old row came back and the new one was not kept.
    EXPECT_EQ(delete_attachment(conn(), owner, a.id).error().kind, ErrorKind::Database);
    EXPECT_EQ(add_attachment(conn(), owner, "purchase", "ACH-1", png).error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
    exec("DROP TRIGGER refuse");
    ASSERT_TRUE(delete_attachment(conn(), owner, a.id).has_value());
    EXPECT_EQ(delete_attachment(conn(), owner, a.id).error().kind, ErrorKind::NotFound);
    // Only the add and the delete that succeeded are listed, so none of the refused or failed
    // calls left a record.
    EXPECT_EQ(text("SELECT group_concat(operation, ' ') FROM (SELECT * FROM sync_operations ORDER BY ROWID)"),
              "insert delete");
}

}  // namespace
}  // namespace tarveno::catalogue
