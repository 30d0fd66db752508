/*
 * Defines the shared error values; token storage and claim checks return some of them directly.
 */
#include "auth/errors.h"

namespace qv::auth {

const Error ErrNotLoggedIn("not logged in");
const Error ErrInvalidToken("token is invalid");
const Error ErrExpiredToken("token is expired");
const Error ErrInvalidClient("invalid client");
const Error ErrInvalidRequest("invalid request");
const Error ErrUnexpected("unexpected error");

}  // namespace qv::auth
