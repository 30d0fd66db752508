#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

/// A test platform: the real API schema and resolvers served by the project's own engine over
/// real HTTP and websockets on a loopback port, with in-memory repositories and back-end
/// services whose behaviour tests script and whose inputs they read back.
namespace qv::fake_platform {

/// One scripted build event.
struct BuildStep {
  enum class Kind { kSuccess, kFailure, kInfo, kOther };
  Kind kind = Kind::kInfo;
  std::string result;
};

struct LogLine {
  std::chrono::system_clock::time_point time;
  std::string message;
};

/// What the back end does; changeable while the platform runs.
struct Script {
  /// Events of every build, in order; the build's stream ends after the last.
  std::vector<BuildStep> build = {
      {BuildStep::Kind::kInfo, "{\"stream\":\"Step 1/2 : FROM python\"}\r\n{\"status\":\"pulling\"}"},
      {BuildStep::Kind::kSuccess, "{\"stream\":\"Successfully built\"}"}};
  /// Status of every started job's workload; none gives a job without a workload.
  std::optional<std::string> workload_status = "RUNNING";
  /// Log records of every app; the stream ends after the last unless `logs_stay_open`.
  std::vector<LogLine> logs;
  bool logs_stay_open = false;
  /// Back-end operations that fail, by name ("tools.Delete", "storage.Delete",
  /// "storage.SaveUpload", "builds.Create", "build.Build", "build.Delete", "jobs.Start",
  /// "jobs.Stop", "jobs.GetWorkloadState", "jobs.GetJobLogs"), with the failure's text.
  std::map<std::string, std::string> failures;
};

/// An upload that the archive storage received.
struct ReceivedUpload {
  std::string build_id;
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  /// The bytes, kept when the upload is at most Options::keep_upload_bytes long.
  std::optional<std::string> content;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "0";
  /// Largest upload request accepted.
  std::uint64_t max_request_bytes = 2ull << 30;
  std::uint64_t keep_upload_bytes = 16 << 20;
  /// Websocket keep-alive interval of the legacy protocol.
  std::chrono::milliseconds keep_alive{10'000};
  /// The addresses its tool and job records are built from (FRONTEND_PUBLIC_URL and
  /// PROXY_PUBLIC_URL of the hosted back end).
  std::string frontend_public_url;
  std::string proxy_public_url;
};

class FakePlatform {
 public:
  explicit FakePlatform(Options options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  /// Starts serving on background threads.
  Status Start();
  void Close();

  unsigned Port() const;
  std::string HttpURL() const;  // http://127.0.0.1:PORT/query
  std::string WsURL() const;    // ws://127.0.0.1:PORT/query

  void SetScript(Script script);
  Script GetScript() const;
  void Fail(const std::string& operation, const std::string& text);

  std::vector<ReceivedUpload> Uploads() const;
  /// Job API IDs in the order they were stopped.
  std::vector<std::string> StoppedJobs() const;
  /// App IDs whose archives and builds were deleted.
  std::vector<std::string> DeletedArchives() const;

  /// Seeds a tool owned by the anonymous user; answers its API ID.
  std::string AddTool(const std::string& name, const std::string& description = "");
  /// Seeds a running job of a tool; answers the job's API ID.
  Result<std::string> AddJob(const std::string& tool_api_id);
  /// Adds `auth_id`'s user (created on first use) to a new organization with `role`; answers
  /// the organization's slug.
  std::string AddMembership(const std::string& auth_id, const std::string& organization_name,
                            const std::string& role);

  /// The state for the control endpoints: "GET /control/state" gives it, "POST /control/script"
  /// changes the script ({"build": [{"type": "info|success|failure|other", "result": …}],
  /// "workload_status": text or null, "logs": [{"unix": seconds, "message": …}],
  /// "logs_stay_open": bool, "failures": {"operation": "text"}}), "POST /control/tool" seeds a
  /// tool ({"name", "description"} → {"id"}), "POST /control/job" a job ({"tool"} → {"id"}),
  /// and "GET /control/upload/N" answers the bytes of the Nth upload.
  nlohmann::json StateJson() const;
  Status ScriptFromJson(const nlohmann::json& script);

  struct Backend;

 private:
  Options options_;
  std::unique_ptr<Backend> backend_;
};

/// An unsigned JWT with these claims, as the test identity provider issues them.
std::string MakeToken(const nlohmann::json& claims);

}  // namespace qv::fake_platform
