// core/sync/entity_types.hpp
// The synchronised entity types, one row each: the applier of each pulled
// operation, the rule of a pulled delete, the key that names the row in a
// payload, and who may push a record of the type. The outbox's writer,
// dispatch, the quarantine, the payload reader and the push check all read
// this one table; a new type is one row here plus its functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/columns.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// Writes one pulled record inside the apply engine's savepoint. `payload` is
// the record's payload as the engine read it once (strict JSON, naming the
// record's own row), null when the record carries none.
using Applier = Status (*)(db::Connection&, const PendingOp&, const nlohmann::json* payload);

// The applier of one operation; an empty operation stands for every operation
// but "delete" (a delete follows the type's delete rule). The engine names
// the payload `payload_name` when it refuses it ("payload <name> illisible").
struct OperationApplier {
    std::string_view operation;
    Applier apply = nullptr;
    std::string_view payload_name{};
};

// What a pulled delete of the type does.
enum class DeleteRule {
    Ignored,     // nothing is kept here under that id: the delete is applied and changes nothing
    DeleteRow,   // the commerce's row of `delete_table` is deleted
    Refused,     // the type is deleted softly: a physical delete is refused for good
    OwnApplier,  // `delete_applier` applies it
};

// Who may push a record of the type; the server's push check interprets it.
enum class PushRule {
    Business,        // any one of `push_keys`
    Administrative,  // a member who manages users or edits settings; a replay of the quarantine never
                     // applies such a record that an older version could not read
    AnyMember,       // any member, whatever his status
    Never,           // nobody
    Unlisted,        // no rule of its own: as an unknown type, a member who manages users or edits settings
};

// A look into the payload that the push check adds to the type's rule.
enum class PushCheck {
    None,
    // The member routes' rules, on the row that the record writes and the
    // membership that its entity id names as stored here (every operation):
    // the management of members, nobody writes his own membership, only an
    // owner writes an owner's or gives the owner role, one of the seven
    // roles, no e-mail shared by two members.
    Membership,
    // The same rules for the overrides of the membership that the entity id
    // names: nobody writes his own, only an owner writes an owner's.
    MembershipOverrides,
    // An account changes only as a route changes it: a new one as a member's
    // addition makes it, an existing one in its photo and its time only.
    Account,
    SettingKey,     // an internal setting (a key beginning with "_", or none) is the system's own
    MovementRoot,   // the payload's "root_type" decides (sync_op_permission on the server)
    MovementRoots,  // each element of the payload's "treasury_movements" decides by its "root_type"
};

struct EntityType {
    std::string_view name;
    // Tried in order; the first whose operation matches (or is empty) applies.
    std::array<OperationApplier, 2> appliers{};
    // The column list of the type's row (core/sync/rows), which its capture
    // and its applier both read; none for a record that no row mirrors.
    const RowShape& (*row)() = nullptr;
    // For a record that writes its row whole, the row's own date: the
    // expression over the row's table (selected by `row`'s condition) that
    // dates a row whose writer is not remembered here, such as a row written
    // by an earlier version, the writer's clock when it wrote. A write of the
    // row is stamped after its newest stamp and a pulled one is judged against
    // it (core/sync/newest_writes). None for the records that write no row
    // whole.
    const char* row_date = nullptr;
    DeleteRule on_delete = DeleteRule::Ignored;
    std::string_view delete_table{};
    Applier delete_applier = nullptr;
    // The payload member that names the row the record writes.
    const char* row_key = "id";
    PushRule push = PushRule::Unlisted;
    std::vector<PermissionKey> push_keys{};
    PushCheck push_check = PushCheck::None;
    // The one key that a pushed delete needs, instead of the type's rule.
    std::optional<PermissionKey> delete_key{};
    // Whether an owner who is not yet a member here may push it first.
    bool first_push = false;
    // Whether a write of the type dated too far ahead is refused: its
    // applier refuses a pulled record whose date lies kFarAheadSeconds or
    // more ahead of the clock (apply::check_future_timestamp), and a write
    // whose date lies that far ahead of its record's reception by the cloud
    // is judged far and outranks no later write, alike on its writer and its
    // peers (core/sync/newest_writes).
    bool far_ahead_guard = false;

    // The applier of a pulled operation other than "delete"; none when this
    // version has none (the record goes to the quarantine).
    const OperationApplier* applier_for(std::string_view operation) const;
};

// Whether a record of the type writes its row whole (the type has a row date).
bool writes_whole_row(std::string_view entity_type);

// Every synchronised entity type.
const std::vector<EntityType>& entity_types();

// The row of a type name (exact bytes), or none.
const EntityType* find_entity_type(std::string_view name);

}  // namespace tarveno::sync
