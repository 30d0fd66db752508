#include "devapi/service.h"

#include <condition_variable>
#include <expected>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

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
/// variable path ("file", "input.files.0"), as the engine substitutes them.
void CollectUploads(const http::GraphQLRequest& request, const nlohmann::ordered_json& value,
                    const std::string& path, std::vector<std::pair<std::string, graphql::Value>>& out) {
  if (value.is_object()) {
    if (value.contains("__upload")) {
      const http::Upload* file = request.UploadFor(value);
      for (const auto& upload : request.uploads) {
        if (upload.get() == file) out.emplace_back(path, graphql::Value::Object<http::Upload>(upload));
      }
      return;
    }
    for (const auto& [key, member] : value.items()) {
      CollectUploads(request, member, path.empty() ? key : path + "." + key, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string index = std::to_string(i);
      CollectUploads(request, value[i], path.empty() ? index : path + "." + index, out);
    }
  }
}

}  // namespace

GraphQLService::GraphQLService(std::shared_ptr<const graphql::Executor> executor, RequestLayers layers)
    : executor_(std::move(executor)),
      layers_{ParamsMiddleware(layers.organizations), AuthMiddleware(layers.authService, layers.users)},
      // The cache validates against the executor's own schema; the alias keeps it alive.
      cache_(std::shared_ptr<const graphql::Schema>(executor_, &executor_->schema())) {}

std::optional<http::OperationKind> GraphQLService::KindOf(const http::GraphQLRequest& request) {
  auto document = cache_.Get(request.query);
  if (!document) return std::nullopt;
  const graphql::ast::OperationDefinition* op = nullptr;
  for (const auto* candidate : (*document)->operations) {
    if (request.operation_name.empty()) {
      if (op) return std::nullopt;
      op = candidate;
    } else if (candidate->name && candidate->name->value == request.operation_name) {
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

namespace {

// Fails when the variables nest deeper than the engine takes them.
std::expected<graphql::Request, std::vector<graphql::GraphQLError>> MakeRequest(
    const http::GraphQLRequest& request, std::shared_ptr<const graphql::PreparedDocument> document,
    RequestContext& context) {
  graphql::Request out;
  out.document = std::move(document);
  out.operation_name = request.operation_name;
  if (request.variables.is_object()) {
    try {
      out.variables = request.variables;
    } catch (const std::invalid_argument&) {
      return std::unexpected(std::vector<graphql::GraphQLError>{
          {fmt::format("Variables are nested deeper than {} levels.", json::kMaxClientJsonDepth), {}, {}}});
    }
    if (!request.uploads.empty()) CollectUploads(request, request.variables, "", out.uploads);
  }
  out.context = &context;
  return out;
}

void ApplyLayers(RequestContext& context, const http::RequestContext& request, const std::vector<RequestLayer>& layers) {
  for (const auto& layer : layers) layer(context, request);
}

}  // namespace

namespace {

// Waits on the calling thread for the subscription's next response; nullopt once it has ended
// or `stop` fired.
std::optional<std::string> AwaitResponse(graphql::Subscription& subscription, std::stop_token stop) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
  };
  for (;;) {
    auto response = subscription.Poll();
    if (response.HasValue()) return std::move(*response);
    if (response.IsEnded()) return std::nullopt;
    auto signal = std::make_shared<Signal>();
    subscription.Wait([signal] {
      std::lock_guard lock(signal->mutex);
      signal->ready = true;
      signal->changed.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    if (!signal->changed.wait(lock, stop, [&] { return signal->ready; })) return std::nullopt;
  }
}

}  // namespace

std::string GraphQLService::Execute(const http::GraphQLRequest& request, const http::RequestContext& headers) {
  auto document = cache_.Get(request.query);
  if (!document) return "{\"errors\":" + ErrorList(document.error()) + "}";
  RequestContext context;
  ApplyLayers(context, headers, layers_);
  auto made = MakeRequest(request, *document, context);
  if (!made) return "{\"errors\":" + ErrorList(made.error()) + "}";
  if (KindOf(request) == http::OperationKind::kSubscription) {
    // Without a stream to send on, the first event is the answer.
    auto subscription = executor_->StartSubscription(std::move(*made));
    return AwaitResponse(*subscription, {}).value_or("{\"data\":null}");
  }
  return executor_->ExecuteOnce(std::move(*made));
}

std::function<std::optional<std::string>()> GraphQLService::ExecuteIncremental(const http::GraphQLRequest& request,
                                                                              const http::RequestContext& headers) {
  auto answer_once = [](const std::vector<graphql::GraphQLError>& errors) {
    return [response = std::optional<std::string>("{\"errors\":" + ErrorList(errors) + "}")]() mutable {
      return std::exchange(response, std::nullopt);
    };
  };
  auto document = cache_.Get(request.query);
  if (!document) return answer_once(document.error());
  // The responses after the first are produced after this returns, so they own the context.
  auto context = std::make_shared<RequestContext>();
  ApplyLayers(*context, headers, layers_);
  auto made = MakeRequest(request, *document, *context);
  if (!made) return answer_once(made.error());
  auto stream = executor_->Execute(std::move(*made));
  return [stream = std::move(stream), context]() { return stream(); };
}

std::optional<std::string> GraphQLService::Subscribe(const http::GraphQLRequest& request,
                                                     const http::RequestContext& headers, std::stop_token stop,
                                                     const std::function<void(std::string response)>& on_response) {
  auto document = cache_.Get(request.query);
  if (!document) return ErrorList(document.error());
  RequestContext context;
  context.stop = stop;
  ApplyLayers(context, headers, layers_);
  auto made = MakeRequest(request, *document, context);
  if (!made) return ErrorList(made.error());
  auto subscription = executor_->StartSubscription(std::move(*made));
  while (auto response = AwaitResponse(*subscription, stop)) {
    on_response(std::move(*response));
    if (stop.stop_requested()) break;
  }
  return std::nullopt;
}

}  // namespace qv::devapi
