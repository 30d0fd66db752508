#pragma once

#include "common/error.h"

namespace qv::auth {

/// No user is logged in, or the stored access token is empty. Never shown to users.
extern const Error ErrNotLoggedIn;
extern const Error ErrInvalidToken;
extern const Error ErrExpiredToken;

}  // namespace qv::auth
