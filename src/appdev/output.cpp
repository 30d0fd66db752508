#include "appdev/output.h"

#include <memory>

#include <fmt/color.h>
#include <fmt/format.h>

namespace qv::appdev {
namespace {

constexpr std::string_view kBar = "│";
const fmt::text_style kOkStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0x23DD65));
const fmt::text_style kLifecycleStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0x2365DD));
const fmt::text_style kLogNameStyle = fmt::emphasis::faint;
const fmt::text_style kNoticeStyle = fmt::fg(fmt::rgb(0xDDAA22));
const fmt::text_style kErrorHeaderStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0xFF2323));
const fmt::text_style kErrorStyle = fmt::fg(fmt::rgb(0xFF2323));

}  // namespace

StyledOutput::StyledOutput(std::string appModulePath, std::string appClassName,
                           std::ostream& out, bool color)
    : appModulePath_(std::move(appModulePath)),
      appClassName_(std::move(appClassName)),
      out_(out),
      color_(color) {}

std::unique_ptr<Output> NewStyledOutput(std::string appModulePath, std::string appClassName,
                                        std::ostream& out, bool color) {
  return std::make_unique<StyledOutput>(std::move(appModulePath), std::move(appClassName), out,
                                        color);
}

namespace {

// Texts are arguments, never format strings: a '%' or '{' in them prints as it is.
std::string Styled(bool color, const fmt::text_style& style, std::string_view text) {
  if (!color || text.empty()) return std::string(text);
  return fmt::format(style, "{}", text);
}

}  // namespace

std::string StyledOutput::ok(std::string_view text) const {
  return Styled(color_, kOkStyle, text) + "\n";
}
std::string StyledOutput::lifecycle(std::string_view text) const {
  return Styled(color_, kLifecycleStyle, text) + "\n";
}
std::string StyledOutput::notice(std::string_view text) const {
  return Styled(color_, kNoticeStyle, text) + "\n";
}
std::string StyledOutput::errorHeader(std::string_view text) const {
  return Styled(color_, kErrorHeaderStyle, text) + "\n";
}
std::string StyledOutput::errorBody(std::string_view text) const {
  return Styled(color_, kErrorStyle, text) + "\n";
}

std::string StyledOutput::errorContext(std::string_view text) const {
  std::string rendered;
  while (true) {
    auto lf = text.find('\n');
    rendered += Styled(color_, kErrorStyle, kBar);
    rendered += Styled(color_, kErrorStyle, text.substr(0, lf));
    rendered += "\n";
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return rendered;
}

void StyledOutput::write(const std::string& text, bool last) {
  std::lock_guard lock(mutex_);
  // Whatever tasks are still winding down, the stopping line is the last one printed.
  if (stopped_) return;
  stopped_ = last;
  out_ << text;
  out_.flush();
}

void StyledOutput::StartingApp(std::string_view host, std::string_view port) {
  write(lifecycle(fmt::format("Starting {}:{} app at http://{}:{}", appModulePath_,
                              appClassName_, host, port)));
}

void StyledOutput::StartedApp() {
  write(ok(fmt::format("Started {}:{}", appModulePath_, appClassName_)));
}

void StyledOutput::AppModuleNotFound(const Error& err) {
  write(errorHeader(fmt::format("Could not find app module {}: {}", appModulePath_, err)));
}

void StyledOutput::AwaitingAppChanges() {
  write(lifecycle(fmt::format("Waiting for changes to '{}'...", appModulePath_)));
}

void StyledOutput::ErrorParsingApp(const Error& err) {
  write(problem(DescribeParseError(appModulePath_, appClassName_, err)));
}

void StyledOutput::ErrorStartingApp(const Error& err) {
  write(problem(DescribeStartError(appModulePath_, appClassName_, err)));
}

void StyledOutput::ErrorServingApp(std::string_view port, const Error& err) {
  write(errorHeader(fmt::format("Could not serve the development server on port {}: {}", port,
                                err)));
}

void StyledOutput::ErrorWatchingAppFiles(const Error& err) {
  write(errorHeader(fmt::format("Error watching '{}' for changes: {}", appModulePath_, err)));
}

void StyledOutput::FileUpdatedRestartingApp() {
  write(notice(fmt::format("File '{}' changed, restarting app...", appModulePath_)));
}

void StyledOutput::ErrorUpdateAddingElement() {
  write(errorHeader("Could not update app, error adding elements."));
}

void StyledOutput::ErrorUpdateRemovingElement() {
  write(errorHeader("Could not update app, error removing elements."));
}

void StyledOutput::ErrorUpdateUpdatingElement() {
  write(errorHeader("Could not update app, error updating elements."));
}

void StyledOutput::ErrorCreatingAppSession(const Error& err) {
  write(errorHeader("Could not create app session:" + err.Message()));
}

void StyledOutput::ErrorGettingAppOutputStream(std::string_view stream) {
  // The message's own trailing line feed leaves an empty line after it.
  write(errorHeader(fmt::format("Could not access stream {} running {}:{}", stream,
                                appModulePath_, appClassName_)) +
        "\n");
}

void StyledOutput::Stopping() { write(notice("Stopping development server"), /*last=*/true); }

std::string StyledOutput::problem(const AppProblem& p) const {
  std::string text = errorHeader(p.title);
  for (const auto& note : p.notes) text += note.hint ? notice(note.text) : errorBody(note.text);
  if (p.context) text += errorContext(*p.context);
  return text;
}

void StyledOutput::ErrorReadingApp(std::string_view output, const Error& err) {
  write(problem(DescribeReadError(appModulePath_, appClassName_, output, err)));
}

void StyledOutput::ErrorLoadingApp(const ParseAppDefinitionError& err) {
  if (auto p = DescribeLoadError(appModulePath_, err)) write(problem(*p));
}

void StyledOutput::PrintAppLogLine(std::string_view line) {
  std::string text = Styled(color_, kLogNameStyle,
                            fmt::format("{}:{}", appModulePath_, appClassName_));
  text += kBar;
  text += line;
  text += "\n";
  write(text);
}

}  // namespace qv::appdev
