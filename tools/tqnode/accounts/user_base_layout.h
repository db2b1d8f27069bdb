// The layout of users.db and its versions. PRAGMA user_version tells which
// version a file has; version 0 is the layout from before the version was
// kept. Open takes a file of an older version through every step after its
// own, in order, in one transaction (all or nothing), and then sets the
// version to the last step's: a new file is made as version 0 and taken
// through them all, so there is one way to every layout. A step never
// changes once it is out; a change to the layout is a new step at the end
// of kLayoutSteps in user_base_layout.cpp (a table: CREATE TABLE IF NOT
// EXISTS; a column: ALTER TABLE ADD COLUMN with a default, and the column
// at the end of user_base.cpp's kColumns).
#pragma once

#include <sqlite3.h>

#include <string>

namespace tqnode {

// Takes the file open on `db` to the current layout; `firstUsersTable` is
// version 0's CREATE TABLE of the users. A file of a later version than
// this tqnode knows is refused. The SQL function foldUserName must be
// registered on `db`. False with why; nothing is changed then.
bool BringLayoutUpToDate(sqlite3* db, const std::string& firstUsersTable, std::string& error);

}  // namespace tqnode
