// Databases written by earlier versions.
// SQLite files written before tickets were numbered per installation: their tickets table
// numbered all tickets in one sequence as its primary key. The table is set aside before
// the areas create theirs and its rows are moved over afterwards, keeping every ticket's
// number; an installation's next ticket continues after its highest one.
// Databases (of either engine) written before logins were numbered on the installation:
// their sessions carried a "replaced" flag that each login set on the others. Every session
// keeps what it was: the current ones match the installation's count of logins (0, so far),
// the replaced ones no count; they have no slot, so later logins never overwrite them, and
// they go when they expire.
// Databases written before tickets were listed by the index of a page: their index of an
// installation's tickets by time is dropped, the new one leading with the same columns.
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

void upgrade_sessions(Store& db) {
  if (db.engine() == Engine::postgresql) {
    // Checked under the schema lock, so that instances starting together upgrade once.
    db.create_schema(R"(
      DO $$ BEGIN
        IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
                     AND table_name = 'sessions' AND column_name = 'replaced') THEN
          ALTER TABLE installations ADD COLUMN logins BIGINT NOT NULL DEFAULT 0;
          ALTER TABLE sessions ADD COLUMN slot BIGINT;
          ALTER TABLE sessions ADD COLUMN login_no BIGINT NOT NULL DEFAULT 0;
          UPDATE sessions SET login_no = -1 WHERE replaced <> 0;
          DROP INDEX IF EXISTS sessions_by_installation;
          ALTER TABLE sessions DROP COLUMN replaced;
        END IF;
      END $$;)");
    return;
  }
  const bool old_sessions = db.read(
      [](Tx& tx) { return has_table(tx, "sessions") && has_column(tx, "sessions", "replaced"); });
  if (old_sessions)
    db.create_schema(
        "ALTER TABLE installations ADD COLUMN logins BIGINT NOT NULL DEFAULT 0;"
        "ALTER TABLE sessions ADD COLUMN slot BIGINT;"
        "ALTER TABLE sessions ADD COLUMN login_no BIGINT NOT NULL DEFAULT 0;"
        "UPDATE sessions SET login_no = -1 WHERE replaced <> 0;"
        "DROP INDEX IF EXISTS sessions_by_installation;"
        "ALTER TABLE sessions DROP COLUMN replaced;");
}

}  // namespace

void upgrade_before_install(Store& db) {
  upgrade_sessions(db);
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
  // Its columns lead the index of a page of tickets, which took its place.
  db.create_schema("DROP INDEX IF EXISTS support_tickets_by_installation");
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
