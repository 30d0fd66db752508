#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "devapi/accounts/repositories.h"

namespace qv::http {
class Upload;
}

/// The hosted back end's services as the API calls them. The development server supplies none
/// of them; the platform does.
namespace qv::devapi {

struct Build {
  std::string id;
  std::string storage_key;
  std::string app_id;
  std::string status;
};

class BuildRepository {
 public:
  virtual ~BuildRepository() = default;
  virtual Result<Build> Create(const std::string& build_id, const std::string& storage_key,
                               const std::string& app_id, const std::string& status) = 0;
};

/// One event of an image build as the build service reports it.
struct BuildProgress {
  enum class Kind { kSuccess, kFailure, kInfo, kOther };
  Kind type = Kind::kOther;
  std::string result;
};
using BuildProgressStream = std::shared_ptr<Channel<BuildProgress>>;

class BuildService {
 public:
  virtual ~BuildService() = default;
  /// The build's events; the channel is closed when the build ends.
  virtual Result<BuildProgressStream> Build(const std::string& build_id) = 0;
  virtual Status Delete(const std::string& app_id) = 0;
};

struct SavedUpload {
  std::string build_id;
  std::string storage_key;
};

class AppStorageService {
 public:
  virtual ~AppStorageService() = default;
  virtual Result<SavedUpload> SaveUpload(const http::Upload& file) = 0;
  virtual Status Delete(const std::string& app_id) = 0;
};

/// A scheduled run of an app, as the job manager keeps it.
struct JobRecord {
  std::uint64_t id = 0;
  std::string api_id;
  accounts::User user;
  std::chrono::system_clock::time_point created_at;
};

struct WorkloadState {
  std::optional<std::string> status;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  std::string message;
};
using LogStream = std::shared_ptr<Channel<LogRecord>>;

class JobRepository {
 public:
  virtual ~JobRepository() = default;
  virtual Result<JobRecord> ReadByApiId(const std::string& api_id) = 0;
  virtual Result<std::vector<JobRecord>> ReadByToolId(std::uint64_t tool_id) = 0;
};

class JobManager {
 public:
  virtual ~JobManager() = default;
  virtual Result<JobRecord> Start(const accounts::Tool& tool) = 0;
  virtual Status Stop(const std::string& job_api_id) = 0;
  /// The job's workload, or none when it has none.
  virtual Result<std::optional<WorkloadState>> GetWorkloadState(const JobRecord& job) = 0;
  /// The app's log records until `stop` fires or the log ends (the channel is then closed).
  virtual Result<LogStream> GetJobLogs(std::stop_token stop, std::uint64_t tool_id) = 0;
  virtual JobRepository& Jobs() = 0;
};

struct UserInfo {
  std::string auth_id;
  std::string name;
  std::string email;
};

class AuthService {
 public:
  virtual ~AuthService() = default;
  /// The identity provider's user ID for a bearer token (none or empty when it names nobody).
  virtual Result<std::optional<std::string>> VerifyAndGetUserId(const std::string& token) = 0;
  virtual Result<UserInfo> GetUserInfo(const std::string& token) = 0;
};

}  // namespace qv::devapi
