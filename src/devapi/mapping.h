#pragma once

#include "devapi/model.h"
#include "session/app_session.h"
#include "session/service.h"

namespace qv::devapi {

/// The session as the API shows it, with a client ID made afresh on every call.
ToolSession ToolSessionFromDomain(const session::AppSession& session);
/// Every element of the session's flat list, in list order.
std::vector<ElementPtr> ToolSessionElementsFromDomain(const session::AppSession& session);
/// The element with its graph context.
ElementPtr ToolSessionElementFromDomain(const session::AppSession& session,
                                        const session::AppSessionElement& element);
/// The API event for a session event.
ToolSessionEvent ToolSessionEventFromDomain(const session::AppSession& session,
                                            const session::AppSessionEvent& event);

/// A random version-4 UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace qv::devapi
