// SQLite files written before tickets were numbered per installation: their tickets table
// numbered all tickets in one sequence as its primary key. The table is set aside before
// the areas create theirs and its rows are moved over afterwards, keeping every ticket's
// number; an installation's next ticket continues after its highest one.
#include "app.hpp"

namespace kestrune::service {

namespace {

bool has_column(Tx& tx, const char* table, const char* column) {
  return tx.query("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column})
             .integer(0, 0) > 0;
}

bool has_table(Tx& tx, const char* table) {
  return tx.query("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", {table})
             .integer(0, 0) > 0;
}

}  // namespace

void upgrade_before_install(Store& db) {
  if (db.engine() != Engine::sqlite) return;
  const bool old_installations = db.read([](Tx& tx) {
    return has_table(tx, "installations") && !has_column(tx, "installations", "tickets_opened");
  });
  if (old_installations)
    db.create_schema(
        "ALTER TABLE installations ADD COLUMN last_login_ms BIGINT NOT NULL DEFAULT 0;"
        "ALTER TABLE installations ADD COLUMN tickets_opened BIGINT NOT NULL DEFAULT 0;");
  const bool old_tickets = db.read([](Tx& tx) {
    return has_table(tx, "support_tickets") && !has_table(tx, "support_tickets_v1") &&
           tx.query(
                 "SELECT COUNT(*) FROM pragma_table_info('support_tickets') WHERE name = "
                 "'ticket_no' AND pk = 1")
                   .integer(0, 0) > 0;
  });
  // Without foreign key enforcement the legacy rename leaves the messages' reference on the
  // name support_tickets, which the new table takes.
  if (old_tickets)
    db.create_schema(
        "PRAGMA legacy_alter_table = ON;"
        "ALTER TABLE support_tickets RENAME TO support_tickets_v1;"
        "DROP INDEX IF EXISTS support_tickets_by_installation;"
        "PRAGMA legacy_alter_table = OFF;",
        false);
}

void upgrade_after_install(Store& db) {
  if (db.engine() != Engine::sqlite) return;
  if (!db.read([](Tx& tx) { return has_table(tx, "support_tickets_v1"); })) return;
  db.create_schema(
      "INSERT INTO support_tickets (id, installation_id, ticket_no, status, subject, category, "
      "client_app, "
      "client_version, contact_email, language, os, message_tail, created_ms, updated_ms) "
      "SELECT id, installation_id, ticket_no, status, subject, category, client_app, "
      "client_version, contact_email, "
      "language, os, message_tail, created_ms, updated_ms FROM support_tickets_v1;"
      "UPDATE installations SET tickets_opened = (SELECT COALESCE(MAX(ticket_no), 0) FROM "
      "support_tickets "
      "WHERE support_tickets.installation_id = installations.id);"
      "DROP TABLE support_tickets_v1;");
}

}  // namespace kestrune::service
