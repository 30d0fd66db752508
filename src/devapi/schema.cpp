#include "devapi/schema.h"

#include <fmt/format.h>

namespace qv::devapi {

namespace {

// The platform's whole API. The development server answers the tool-session part; the rest is
// declared so that clients written against the platform work unchanged.
constexpr std::string_view kSchemaText = R"graphql(
scalar Time
scalar Upload

directive @client on QUERY | FIELD
directive @hasRole(role: AuthRole!) on FIELD_DEFINITION

enum AuthRole {
  AUTHENTICATED
  ADMIN
  USER
}

enum Role {
  ADMIN
  USER
}

type OrganizationMembership {
  organization: Organization!
  role: Role!
}

type User {
  fullName: String!
  memberships: [OrganizationMembership!]!
}

type Query {
  me: User! @hasRole(role: AUTHENTICATED)
}

type Organization {
  id: ID!
  name: String!
  slug: String!
}

input NewOrganization {
  name: String!
}

type OrganizationNotFound {
  id: ID!
}

type OrganizationRenameFailure {
  result: String!
}

union OrganizationRenameResult = Organization | OrganizationNotFound | OrganizationRenameFailure

type Mutation {
  organizationCreate(input: NewOrganization!): Organization! @hasRole(role: AUTHENTICATED)
  organizationRename(id: ID!, name: String!): OrganizationRenameResult! @hasRole(role: ADMIN)
}

type Tool {
  id: ID!
  name: String!
  description: String
  user: User!
  publicUrl: String
  sharedUrl: String
  createdAt: Time!
}

type App {
  id: ID!
  name: String!
  description: String
  user: User!
  publicUrl: String
  sharedUrl: String
  createdAt: Time!
}

type PublicTool {
  developer: User!
  name: String!
  description: String
  pictureUrl: String
  publicUrl: String!
}

extend type Query {
  publicTools: [PublicTool!]
  tool(id: ID!): Tool!
  tools: [Tool!]! @hasRole(role: AUTHENTICATED)
}

input NewTool {
  userId: ID!
  manifest: String!
}

type ToolDeleteSuccess {
  result: String!
}

type ToolDeleteFailure {
  result: String!
}

union ToolDeleteResult = ToolDeleteSuccess | ToolDeleteFailure

type AppDeploy {
  app: App!
  buildId: ID!
}

extend type Mutation {
  toolCreate(input: NewTool!): Tool!
  toolPublish(id: ID!): Tool!
  toolUnpublish(id: ID!): Tool!
  toolDelete(id: ID!): ToolDeleteResult!
  organizationAppDeploy(appId: ID!, organizationSlug: ID!, appArchive: Upload!): AppDeploy! @hasRole(role: USER)
}

type Job {
  id: ID!
  status: String
  proxyUrl: String
  user: User!
  createdAt: Time!
}

type StopJobPayload {
  message: String!
}

enum ToolHashType {
  public
  shared
}

extend type Query {
  job(id: ID!): Job!
  jobsByTool(id: ID!): [Job!]!
  jobs: [Job!]!
}

extend type Mutation {
  jobStart(toolHash: ID!, hashType: ToolHashType!): Job!
  jobStop(id: ID!): StopJobPayload!
}

interface ElementGraphParent {
  id: ID!
}

type ElementGraphContext {
  parent: ElementGraphParent
  affectedBy: [Element]!
  affects: [Element]!
}

interface Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
}

type Container implements Element & ElementGraphParent {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
}

type SliderElement implements Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  value: Float!
  minValue: Float!
  maxValue: Float!
}

type HTMLElement implements Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  html: String!
}

type Button implements Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  value: String!
}

type TextField implements Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  value: String!
}

type NumberField implements Element {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  value: Float!
}

type ElementList implements Element & ElementGraphParent {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
}

type ElementSelect implements Element & ElementGraphParent {
  id: ID!
  name: String!
  label: String!
  graphContext: ElementGraphContext!
  selectedOption: Element!
}

type ToolSession {
  id: ID!
  name: String!
  allElements: [Element!]!
  isActive: Boolean!
  clientID: String!
  title: String!
}

input ElementInput {
  elementID: ID!
  textValue: String
  numberValue: Float
  htmlValue: String
  sliderValue: Float
}

input ElementSelectInput {
  selectElementID: ID!
  selectedOptionID: ID!
}

input ListElementInput {
  listElementID: ID!
}

extend type Query {
  toolSession(id: ID!): ToolSession!
}

extend type Mutation {
  toolSessionCreate: ToolSession!
  elementUpdate(toolSessionId: ID!, clientId: ID!, element: ElementInput!): Element!
  elementTrigger(toolSessionId: ID!, clientId: ID!, actionElementId: ID!): Element!
  elementSelectionUpdate(clientId: ID!, elementSelection: ElementSelectInput!): Element!
  listElementAdd(clientId: ID!, listElement: ListElementInput): Element!
  listElementRemove(clientId: ID!, listItemID: ID!): Element!
}

type ToolSessionElementAdded {
  element: Element!
}

type ToolSessionElementRemoved {
  element: Element!
}

type ToolSessionElementUpdated {
  element: Element!
}

type ToolSessionActionTriggered {
  element: Button!
}

union ToolSessionEvent = ToolSessionElementAdded | ToolSessionElementRemoved | ToolSessionElementUpdated | ToolSessionActionTriggered

type Subscription {
  toolSessionEvent(toolSessionId: ID!, clientId: ID!): ToolSessionEvent!
}

type buildConfiguration {
  buildId: ID!
}

type BuildEventSuccess {
  result: String!
}

type BuildEventFailure {
  result: String!
}

type BuildEventInfo {
  result: String!
}

union BuildEvent = BuildEventSuccess | BuildEventFailure | BuildEventInfo

extend type Mutation {
  buildPush(file: Upload!, id: ID!): buildConfiguration!
}

extend type Subscription {
  buildEvents(buildId: ID!): BuildEvent!
  deployEvents(toolID: ID!): BuildEvent!
}

type LogMessage {
  time: Time!
  message: String!
}

extend type Subscription {
  logs(appId: ID!): LogMessage!
}
)graphql";

}  // namespace

std::string_view SchemaText() { return kSchemaText; }

Result<std::shared_ptr<const graphql::Schema>> LoadSchema() {
  auto schema = graphql::Schema::Build(kSchemaText);
  if (!schema) {
    const auto& first = schema.error().front();
    return Fail(fmt::format("loading the API schema: {}", first.message));
  }
  return *schema;
}

}  // namespace qv::devapi
