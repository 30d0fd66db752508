#pragma once

#include <optional>

#include "common/error.h"
#include "devapi/model.h"
#include "session/app_session.h"
#include "session/service.h"

namespace qv::devapi {

/// The session as the API shows it, with a client ID made afresh on every call.
ToolSession ToolSessionFromDomain(const session::AppSession& session);
/// Every element of the session's flat list, in list order; unmappable ones are null.
std::vector<ElementPtr> ToolSessionElementsFromDomain(const session::AppSession& session);
/// The element with its graph context, or null (logged) when its type is unknown.
ElementPtr ToolSessionElementFromDomain(const session::AppSession& session,
                                        const session::AppSessionElement& element);
/// The API event for a session event, or nothing when no element field is set.
std::optional<ToolSessionEvent> ToolSessionEventFromDomain(const session::AppSession& session,
                                                           const session::AppSessionEvent& event);

// Steps of the mappings above, exposed for their tests.
ElementGraphContext getGraphContext(const session::AppSession& session,
                                    const session::AppSessionElement& element);
Result<ElementGraphParentPtr> getGraphParent(const session::AppSession& session,
                                             const session::AppSessionElement& parent);
Result<ElementPtr> getElementFromDomain(const ElementGraphContext& context,
                                        const session::AppSessionElement& element);
ToolSessionElementUpdated getElementUpdateFromDomain(const session::AppSession& session,
                                                     const session::AppSessionElement& element);
ToolSessionActionTriggered getElementActionTriggerFromDomain(
    const session::AppSession& session, const session::AppSessionElement& element);
ElementPtr getElementAddedFromDomain(const session::AppSession& session,
                                     const session::AppSessionElement& element);
ElementPtr getElementRemovedFromDomain(const session::AppSession& session,
                                       const session::AppSessionElement& element);

/// A random version-4 UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace qv::devapi
