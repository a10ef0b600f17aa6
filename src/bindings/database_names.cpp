// Database members: the three name dictionaries and node labels.
#include <optional>
#include <string>
#include <vector>

#include "bindings/database_frame.h"

namespace tovik::py::ops {
namespace {

// Maps names to ids and back for labels, edge types and property keys, and reads and changes the
// labels on nodes. Dictionary calls and label reads go straight to the engine through
// DbHandle::visit, while label definitions and changes to a node's labels go through tx_write and
// so work on a transaction. Calls that create or change something put a prefix before the engine's
// error; lookups return the engine's answer without one.
constexpr char kCreateLabelPrefix[] = "Failed to create label: ";
constexpr char kCreateETypePrefix[] = "Failed to create edge type: ";
constexpr char kCreatePropKeyPrefix[] = "Failed to create property key: ";
constexpr char kDefineLabelPrefix[] = "Failed to define label: ";
constexpr char kAddLabelPrefix[] = "Failed to add label: ";
constexpr char kRemoveLabelPrefix[] = "Failed to remove label: ";

}  // namespace

// ---- Name dictionaries: no transaction, no WAL record here -----------------------------------
// A new name is refused only by a handle that refuses writes (no commit would keep it).

Outcome<LabelId> get_or_create_label(const DbHandle& h, std::string name) {
  // value_or passes the id through on success and puts the prefix before the error otherwise.
  return h.visit([&](auto& db) { return value_or(kCreateLabelPrefix, db.get_or_create_label(name)); });
}

Outcome<std::optional<LabelId>> get_label_id(const DbHandle& h, std::string name) {
  // The optional is passed on as it is, so an empty answer is an ordinary result for the caller to
  // test, not a failure.
  return h.visit([&](auto& db) -> Outcome<std::optional<LabelId>> { return db.get_label_id(name); });
}

Outcome<std::optional<std::string>> get_label_name(const DbHandle& h, LabelId id) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::string>> { return db.get_label_name(id); });
}

Outcome<ETypeId> get_or_create_etype(const DbHandle& h, std::string name) {
  return h.visit([&](auto& db) { return value_or(kCreateETypePrefix, db.get_or_create_etype(name)); });
}

Outcome<std::optional<ETypeId>> get_etype_id(const DbHandle& h, std::string name) {
  return h.visit([&](auto& db) -> Outcome<std::optional<ETypeId>> { return db.get_etype_id(name); });
}

Outcome<std::optional<std::string>> get_etype_name(const DbHandle& h, ETypeId id) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::string>> { return db.get_etype_name(id); });
}

Outcome<PropKeyId> get_or_create_propkey(const DbHandle& h, std::string name) {
  return h.visit([&](auto& db) { return value_or(kCreatePropKeyPrefix, db.get_or_create_propkey(name)); });
}

Outcome<std::optional<PropKeyId>> get_propkey_id(const DbHandle& h, std::string name) {
  return h.visit([&](auto& db) -> Outcome<std::optional<PropKeyId>> { return db.get_propkey_id(name); });
}

Outcome<std::optional<std::string>> get_propkey_name(const DbHandle& h, PropKeyId id) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::string>> { return db.get_propkey_name(id); });
}

// ---- Labels ----------------------------------------------------------------------------------

// A directory's label changes and definitions wait in its current transaction until commit.
Outcome<LabelId> define_label(const DbHandle& h, std::string name) {
  // Unlike get_or_create_label, which calls the engine directly, this one runs on the transaction
  // that tx_write supplies.
  return tx_write(h, kDefineLabelPrefix, [&](auto& tx) { return tx.define_label(name); });
}

Outcome<Nothing> add_node_label(const DbHandle& h, NodeId id, LabelId label) {
  return tx_write(h, kAddLabelPrefix, [&](auto& tx) { return tx.add_node_label(id, label); });
}

// The label name is registered before the transaction is looked at, and stays when the add fails.
Outcome<Nothing> add_node_label_by_name(const DbHandle& h, NodeId id, std::string label_name) {
  // Kept as a raw DbResult instead of calling the function get_or_create_label above, whose error
  // would already carry "Failed to create label: ". The caller asked for an add, so a failure in
  // either step has to read "Failed to add label: ".
  const DbResult<LabelId> label = h.visit([&](auto& db) { return db.get_or_create_label(label_name); });
  if (!label) return fail(kAddLabelPrefix, label.error());
  // The id may be dereferenced only because the check above has returned on failure. This is a
  // second, separate call on the handle, so the two steps do not form one unit.
  return tx_write(h, kAddLabelPrefix, [&](auto& tx) { return tx.add_node_label(id, *label); });
}

Outcome<Nothing> remove_node_label(const DbHandle& h, NodeId id, LabelId label) {
  return tx_write(h, kRemoveLabelPrefix, [&](auto& tx) { return tx.remove_node_label(id, label); });
}

Outcome<bool> node_has_label(const DbHandle& h, NodeId id, LabelId label) {
  // Asks the engine itself and not the transaction that add_node_label and remove_node_label write
  // to.
  return h.visit([&](auto& db) -> Outcome<bool> { return db.node_has_label(id, label); });
}

Outcome<std::vector<LabelId>> get_node_labels(const DbHandle& h, NodeId id) {
  // Takes the same direct route as node_has_label; the ids come back in whatever order the engine
  // gives them, with no sorting here.
  return h.visit([&](auto& db) -> Outcome<std::vector<LabelId>> { return db.get_node_labels(id); });
}

}  // namespace tovik::py::ops
