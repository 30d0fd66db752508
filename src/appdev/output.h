#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "appdev/parse.h"
#include "appdev/problem.h"
#include "common/error.h"

namespace qv::appdev {

/// Everything the development session tells the developer. Implementations must accept calls
/// from several threads at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual void AppModuleNotFound(const Error& err) = 0;
  virtual void AwaitingAppChanges() = 0;
  virtual void ErrorCreatingAppSession(const Error& err) = 0;
  virtual void ErrorGettingAppOutputStream(std::string_view stream) = 0;
  virtual void ErrorLoadingApp(const ParseAppDefinitionError& err) = 0;
  virtual void ErrorParsingApp(const Error& err) = 0;
  virtual void ErrorReadingApp(std::string_view output, const Error& err) = 0;
  /// The web server could not listen or serve; the session then ends with status 1.
  virtual void ErrorServingApp(std::string_view port, const Error& err) = 0;
  virtual void ErrorStartingApp(const Error& err) = 0;
  virtual void ErrorUpdateAddingElement() = 0;
  virtual void ErrorUpdateRemovingElement() = 0;
  virtual void ErrorUpdateUpdatingElement() = 0;
  virtual void ErrorWatchingAppFiles(const Error& err) = 0;
  virtual void FileUpdatedRestartingApp() = 0;
  virtual void PrintAppLogLine(std::string_view line) = 0;
  virtual void StartedApp() = 0;
  /// `host` as a browser names it ("localhost" for a loopback or wildcard server).
  virtual void StartingApp(std::string_view host, std::string_view port) = 0;
  /// The last message: whatever is reported after it is dropped.
  virtual void Stopping() = 0;
};

/// The console reporter. With `color` it writes 24-bit colours and attributes; without, the
/// same texts, bars and lines as plain text. Each message is written whole, under one lock, and
/// nothing after the stopping line.
class StyledOutput final : public Output {
 public:
  StyledOutput(std::string app_module_path, std::string app_class_name, std::ostream& out,
               bool color);

  void AppModuleNotFound(const Error& err) override;
  void AwaitingAppChanges() override;
  void ErrorCreatingAppSession(const Error& err) override;
  void ErrorGettingAppOutputStream(std::string_view stream) override;
  void ErrorLoadingApp(const ParseAppDefinitionError& err) override;
  void ErrorParsingApp(const Error& err) override;
  void ErrorReadingApp(std::string_view output, const Error& err) override;
  void ErrorServingApp(std::string_view port, const Error& err) override;
  void ErrorStartingApp(const Error& err) override;
  void ErrorUpdateAddingElement() override;
  void ErrorUpdateRemovingElement() override;
  void ErrorUpdateUpdatingElement() override;
  void ErrorWatchingAppFiles(const Error& err) override;
  void FileUpdatedRestartingApp() override;
  void PrintAppLogLine(std::string_view line) override;
  void StartedApp() override;
  void StartingApp(std::string_view host, std::string_view port) override;
  void Stopping() override;

 private:
  // Each returns one rendered line with its line feed.
  std::string Ok(std::string_view text) const;
  std::string Lifecycle(std::string_view text) const;
  std::string Notice(std::string_view text) const;
  std::string ErrorHeader(std::string_view text) const;
  std::string ErrorBody(std::string_view text) const;
  /// One line per piece of `text` split at line feeds, each with the bar on its left.
  std::string ErrorContext(std::string_view text) const;
  std::string Problem(const AppProblem& p) const;
  /// Writes `text` unless the stopping line has been written; `last` marks that line.
  void Write(const std::string& text, bool last = false);

  const std::string app_module_path_;
  const std::string app_class_name_;
  std::ostream& out_;
  const bool color_;
  std::mutex mutex_;  // guards writes to out_ and stopped_
  bool stopped_ = false;
};

/// The session's reporter on `out`; colour is for terminals without NO_COLOR set.
std::unique_ptr<Output> NewStyledOutput(std::string app_module_path, std::string app_class_name,
                                        std::ostream& out, bool color);

}  // namespace qv::appdev
