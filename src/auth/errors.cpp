#include "auth/errors.h"

namespace qv::auth {

const Error ErrNotLoggedIn("not logged in");
const Error ErrInvalidToken("token is invalid");
const Error ErrExpiredToken("token is expired");

}  // namespace qv::auth
