#include "devapi/executor_service.h"

#include "common/json_node.h"
#include "devapi/context.h"
#include "http/multipart.h"

namespace qv::devapi {

namespace {

std::string ErrorList(const std::vector<graphql::GraphQLError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ',';
    out += errors[i].ToJson();
  }
  return out + "]";
}

/// Finds the upload markers the transport left in the variables and pairs each file with its
/// variable path ("file", "input.files.0"), as the engine substitutes them. The variables' depth
/// is bounded by the transport's reader.
void CollectUploads(const http::GraphQLRequest& request, const json::Node& value,
                    const std::string& path,
                    std::vector<std::pair<std::string, graphql::Value>>& out) {
  if (value.IsObject()) {
    if (value.Find("__upload")) {
      const http::Upload* file = request.UploadFor(value);
      for (const auto& upload : request.uploads) {
        if (upload.get() == file)
          out.emplace_back(path, graphql::Value::Object<http::Upload>(upload));
      }
      return;
    }
    for (const auto& [key, member] : value.Members()) {
      CollectUploads(request, member, path.empty() ? key : path + "." + key, out);
    }
  } else if (value.IsArray()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string index = std::to_string(i);
      CollectUploads(request, value.Items()[i], path.empty() ? index : path + "." + index, out);
    }
  }
}

/// The transport's share of the server's answer budget, as the engine asks for it.
class AnswerShare final : public graphql::AnswerBudget {
 public:
  explicit AnswerShare(std::shared_ptr<http::AnswerBudget::Reservation> reservation)
      : reservation_(std::move(reservation)) {}
  Status Grow(std::size_t bytes) override {
    if (reservation_->Grow(bytes)) return {};
    return Fail(reservation_->Refusal());
  }

 private:
  std::shared_ptr<http::AnswerBudget::Reservation> reservation_;
};

// The variables are as the transport read them, within the reader's depth.
graphql::Request MakeRequest(const http::GraphQLRequest& request,
                             std::shared_ptr<const graphql::PreparedDocument> document,
                             RequestContext& context) {
  graphql::Request out;
  out.document = std::move(document);
  out.operation_name = request.operation_name;
  out.variables = request.variables.IsObject() ? request.variables : json::Node::Object({});
  if (!request.uploads.empty()) CollectUploads(request, request.variables, "", out.uploads);
  out.context = &context;
  return out;
}

/// A request refused before it ran: its one response is ready.
class Refused final : public http::Operation {
 public:
  explicit Refused(std::string response) : response_(std::move(response)) {}
  Polled<std::string> Poll() override {
    if (!response_) return Polled<std::string>::Ended();
    return Polled<std::string>::Value(*std::exchange(response_, std::nullopt));
  }
  void Wait(std::function<void()> ready) override { ready(); }

 private:
  std::optional<std::string> response_;
};

/// A query or mutation: it ran when it was started. Its answer is held back until the
/// announcements its resolvers made have reached their recipients (a trigger waits for room in
/// full subscriber queues that way, without a thread); deferred fragments run as they are taken.
class Executed final : public http::Operation {
 public:
  Executed(std::unique_ptr<RequestContext> context, graphql::ResponseStream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {
    first_ = stream_();
  }

  Polled<std::string> Poll() override {
    if (Announcing()) return Polled<std::string>::NotYet();
    if (first_) return Polled<std::string>::Value(*std::exchange(first_, std::nullopt));
    if (!stream_) return Polled<std::string>::Ended();
    if (auto next = stream_()) return Polled<std::string>::Value(std::move(*next));
    stream_ = nullptr;
    return Polled<std::string>::Ended();
  }

  void Wait(std::function<void()> ready) override {
    for (const auto& a : context_->announcements) {
      if (!a->Done()) return a->WhenDone(std::move(ready));
    }
    ready();
  }

 private:
  bool Announcing() const {
    for (const auto& a : context_->announcements) {
      if (!a->Done()) return true;
    }
    return false;
  }

  std::unique_ptr<RequestContext> context_;  // the stream's resolvers refer to it
  graphql::ResponseStream stream_;
  std::optional<std::string> first_;
};

/// A subscription: its events' responses as they come. Dropping it fires its end signal, which
/// takes it out of its source before anything else goes.
class Subscribed final : public http::Operation {
 public:
  explicit Subscribed(std::unique_ptr<RequestContext> context) : context_(std::move(context)) {
    context_->stop = stop_.get_token();
  }
  ~Subscribed() override { stop_.request_stop(); }

  void Begin(graphql::ResponseEvents responses) { responses_ = std::move(responses); }
  Polled<std::string> Poll() override { return responses_.poll(); }
  void Wait(std::function<void()> ready) override { responses_.wait(std::move(ready)); }

 private:
  std::stop_source stop_;
  std::unique_ptr<RequestContext> context_;
  graphql::ResponseEvents responses_;
};

}  // namespace

ExecutorService::ExecutorService(std::shared_ptr<const graphql::Executor> executor,
                                 RequestLayers layers)
    : executor_(std::move(executor)),
      layers_{ParamsMiddleware(layers.organizations),
              AuthMiddleware(layers.auth_service, layers.users)},
      // The cache validates against the executor's own schema; the alias keeps it alive.
      cache_(std::shared_ptr<const graphql::Schema>(executor_, &executor_->schema())) {}

namespace {

std::optional<http::OperationKind> KindIn(const graphql::PreparedDocument& document,
                                          const std::string& operation_name) {
  const graphql::ast::OperationDefinition* op = nullptr;
  for (const auto* candidate : document.operations) {
    if (operation_name.empty()) {
      if (op) return std::nullopt;
      op = candidate;
    } else if (candidate->name && candidate->name->value == operation_name) {
      op = candidate;
    }
  }
  if (!op) return std::nullopt;
  switch (op->operation) {
    case graphql::ast::OperationType::kQuery: return http::OperationKind::kQuery;
    case graphql::ast::OperationType::kMutation: return http::OperationKind::kMutation;
    case graphql::ast::OperationType::kSubscription: return http::OperationKind::kSubscription;
  }
  return std::nullopt;
}

}  // namespace

std::optional<http::OperationKind> ExecutorService::KindOf(const http::GraphQLRequest& request) {
  auto document = cache_.Get(request.query);
  if (!document) return std::nullopt;
  return KindIn(**document, request.operation_name);
}

std::unique_ptr<http::Operation> ExecutorService::Start(const http::GraphQLRequest& request,
                                                        const http::TransportContext& headers,
                                                        bool incremental) {
  auto document = cache_.Get(request.query);
  if (!document)
    return std::make_unique<Refused>("{\"errors\":" + ErrorList(document.error()) + "}");
  auto context = std::make_unique<RequestContext>();
  for (const auto& layer : layers_) layer(*context, headers);
  context->answer = headers.answer;
  graphql::Request run = MakeRequest(request, *document, *context);
  if (headers.answer) run.answer_budget = std::make_shared<AnswerShare>(headers.answer);
  if (KindIn(**document, request.operation_name) == http::OperationKind::kSubscription) {
    auto subscribed = std::make_unique<Subscribed>(std::move(context));
    subscribed->Begin(executor_->StartSubscription(std::move(run)));
    return subscribed;
  }
  graphql::ResponseStream stream;
  if (incremental) {
    stream = executor_->Execute(std::move(run));
  } else {
    stream = [executor = executor_, run = std::move(run),
              done = false]() mutable -> std::optional<std::string> {
      if (std::exchange(done, true)) return std::nullopt;
      return executor->ExecuteOnce(std::move(run));
    };
  }
  return std::make_unique<Executed>(std::move(context), std::move(stream));
}

}  // namespace qv::devapi
