#pragma once
// Who is logged in, as the system knows the account: what a unit's record names as its operator when
// nobody said otherwise.

#include <QString>

namespace ostra {

// The account's name; empty where the system cannot tell.
QString LoginName();

} // namespace ostra
