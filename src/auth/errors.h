#pragma once

#include "common/error.h"

namespace qv::auth {

/// No user is logged in, or the stored access token is empty. Never shown to users.
extern const Error ErrNotLoggedIn;
/// The access token cannot be parsed, or it was issued in the future.
extern const Error ErrInvalidToken;
extern const Error ErrExpiredToken;
/// The identity provider refused a revocation with "invalid_client".
extern const Error ErrInvalidClient;
/// The identity provider refused a revocation with "invalid_request".
extern const Error ErrInvalidRequest;
/// The identity provider refused a revocation for any other reason.
extern const Error ErrUnexpected;

}  // namespace qv::auth
