// tests/core/sync/apply/apply_fixture.hpp
// Fixture of the apply tests: the sync fixture's two commerces (COM-1 in GNF
// and COM-2 in XOF, both without decimals), a product in each, a captured log,
// and helpers that build change records and read the database back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno::testing {

class ApplyTest : public ::testing::Test {
  public:
    ApplyTest() {
        f.exec(R"SQL(
INSERT INTO products (id, commerce_id, code, name, stock, price, cost) VALUES
  ('PRD-1', 'COM-1', 'P1', 'Riz 5kg', 10, 500, 300),
  ('PRD-B', 'COM-2', 'PB', 'Ciment', 40, 900, 700);
)SQL");
        set_log_sink([this](std::string_view line) { log.emplace_back(line); });
    }
    ~ApplyTest() override { set_log_sink({}); }

    static sync::PendingOp op(std::string id, std::string commerce, std::string type, std::string entity_id,
                              std::string operation, std::optional<std::string> payload,
                              std::optional<std::string> device = std::string("feedfacefeedfacefeedfacefeedface")) {
        return {std::move(id), std::move(commerce), std::move(type), std::move(entity_id), std::move(operation),
                std::move(payload), std::move(device), "2026-03-05T10:00:00+00:00"};
    }
    static sync::PendingOp op(std::string id, std::string commerce, std::string type, std::string entity_id,
                              std::string operation, const nlohmann::json& payload,
                              std::optional<std::string> device = std::string("feedfacefeedfacefeedfacefeedface")) {
        sync::PendingOp made = op(std::move(id), std::move(commerce), std::move(type), std::move(entity_id),
                                  std::move(operation), std::optional<std::string>(payload.dump()), std::move(device));
        // A row's record is stamped when its writer wrote it, as the writer's
        // updated_at shows.
        if (auto at = payload.find("updated_at"); at != payload.end() && at->is_string() &&
                                                  parse_time(at->get<std::string>())) {
            made.created_at = at->get<std::string>();
        }
        return made;
    }

    void apply(const std::vector<sync::PendingOp>& ops) {
        auto r = sync::apply::apply_remote_batch(f.conn(), ops);
        ASSERT_TRUE(r) << fmt_core_error(r.error());
    }
    void apply(const sync::PendingOp& one) { apply(std::vector<sync::PendingOp>{one}); }

    int64_t count(const std::string& sql) { return f.count(sql); }
    std::string text(const std::string& sql) { return f.text(sql); }
    double number(const std::string& sql) {
        db::Stmt st = f.conn().prepare(sql);
        auto row = st.step();
        EXPECT_TRUE(row && *row) << sql;
        return st.f64(0);
    }
    bool quarantined(const std::string& id) {
        return count("SELECT COUNT(*) FROM sync_unknown_ops WHERE id='" + id + "'") == 1;
    }
    // The reason of a held record's last failure, or of a refused record's refusal.
    std::string last_error(const std::string& id) {
        return text("SELECT COALESCE((SELECT COALESCE(last_error,'') FROM sync_unknown_ops WHERE id='" + id +
                    "'), (SELECT COALESCE(reason,'') FROM sync_refused_ops WHERE id='" + id + "'))");
    }
    bool refused(const std::string& id) {
        return count("SELECT COUNT(*) FROM sync_refused_ops WHERE id='" + id + "'") == 1;
    }
    // Records set aside by the batch: held in the quarantine, or refused.
    int64_t set_aside() {
        return count("SELECT (SELECT COUNT(*) FROM sync_unknown_ops) + (SELECT COUNT(*) FROM sync_refused_ops)");
    }
    bool logged(const std::string& part) {
        for (const auto& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // A coherent cash sale of `qty` units of PRD-1 at 500 in COM-1.
    static nlohmann::json sale_payload(const std::string& id, double qty, const std::string& product = "PRD-1") {
        double total = qty * 500;
        return {{"id", id},
                {"ref", "V-" + id},
                {"state", "Payée"},
                {"subtotal", total},
                {"discount", 0},
                {"total", total},
                {"received", total},
                {"remaining", 0},
                {"created_at", "2026-03-05T09:00:00+00:00"},
                {"items",
                 {{{"id", id + "-L1"},
                   {"product_id", product},
                   {"product_code", "P1"},
                   {"product_name", "Riz 5kg"},
                   {"qty", qty},
                   {"unit_price", 500},
                   {"line_total", total}}}},
                {"payments", {{{"id", id + "-P1"}, {"mode_label", "Espèces"}, {"amount", total}}}},
                {"stock_movements",
                 {{{"id", id + "-M1"}, {"product_id", product}, {"qty_delta", -qty}, {"kind", "sale"}}}}};
    }

    SyncFixture f;
    std::vector<std::string> log;
};

}  // namespace tarveno::testing
