/*
 * Turns each session event into finished text, styled or plain, and writes it to one stream. Short
 * messages are formatted in place, while failures to parse, start, read or load the app are first
 * described as an AppProblem and then rendered by Problem. Every message ends in Write as a single
 * string, so output from several threads cannot mix within a message. Once Stopping has written
 * its line, Write drops the rest.
 */
#include "appdev/output.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <memory>

namespace qv::appdev {
namespace {

// A string rather than a char, because this character takes three bytes in UTF-8.
constexpr std::string_view kBar = "│";
const fmt::text_style kOkStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0x23DD65));
const fmt::text_style kLifecycleStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0x2365DD));
const fmt::text_style kLogNameStyle = fmt::emphasis::faint;
const fmt::text_style kNoticeStyle = fmt::fg(fmt::rgb(0xDDAA22));
const fmt::text_style kErrorHeaderStyle = fmt::emphasis::bold | fmt::fg(fmt::rgb(0xFF2323));
const fmt::text_style kErrorStyle = fmt::fg(fmt::rgb(0xFF2323));

}  // namespace

// The stream is kept by reference, so it must outlive this object.
StyledOutput::StyledOutput(std::string app_module_path, std::string app_class_name,
                           std::ostream& out, bool color)
    : app_module_path_(std::move(app_module_path)),
      app_class_name_(std::move(app_class_name)),
      out_(out),
      color_(color) {}

std::unique_ptr<Output> NewStyledOutput(std::string app_module_path, std::string app_class_name,
                                        std::ostream& out, bool color) {
  return std::make_unique<StyledOutput>(std::move(app_module_path), std::move(app_class_name), out,
                                        color);
}

namespace {

// Texts are arguments, never format strings: a '%' or '{' in them prints as it is.
std::string Styled(bool color, const fmt::text_style& style, std::string_view text) {
  // Empty text gets no escape codes even in colour, so a blank line stays just a line feed.
  if (!color || text.empty()) return std::string(text);
  return fmt::format(style, "{}", text);
}

}  // namespace

// The line feed is added after styling, so the colour is reset before the line ends; the four
// helpers below do the same.
std::string StyledOutput::Ok(std::string_view text) const {
  return Styled(color_, kOkStyle, text) + "\n";
}
std::string StyledOutput::Lifecycle(std::string_view text) const {
  return Styled(color_, kLifecycleStyle, text) + "\n";
}
std::string StyledOutput::Notice(std::string_view text) const {
  return Styled(color_, kNoticeStyle, text) + "\n";
}
std::string StyledOutput::ErrorHeader(std::string_view text) const {
  return Styled(color_, kErrorHeaderStyle, text) + "\n";
}
std::string StyledOutput::ErrorBody(std::string_view text) const {
  return Styled(color_, kErrorStyle, text) + "\n";
}

// Splits by hand so that empty pieces keep their bar: "a\n\nb" gives "│a", "│" and "│b", and empty
// text gives a single "│". A trailing line feed therefore adds one more line with only the bar.
std::string StyledOutput::ErrorContext(std::string_view text) const {
  std::string rendered;
  while (true) {
    auto lf = text.find('\n');
    rendered += Styled(color_, kErrorStyle, kBar);
    // On the last piece lf is npos, and substr then takes all that remains.
    rendered += Styled(color_, kErrorStyle, text.substr(0, lf));
    rendered += "\n";
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return rendered;
}

void StyledOutput::Write(const std::string& text, bool last) {
  std::lock_guard lock(mutex_);
  // Whatever tasks are still winding down, the stopping line is the last one printed.
  if (stopped_) return;
  // Set under the same lock as the write, so no other message can slip in after the last one. The
  // flag is false whenever this line is reached, so the assignment can never reopen the output.
  stopped_ = last;
  out_ << text;
  // Flushed for each message, so that app log lines show up at once even when the stream is
  // buffered.
  out_.flush();
}

void StyledOutput::StartingApp(std::string_view host, std::string_view port) {
  Write(Lifecycle(fmt::format("Starting {}:{} app at http://{}:{}", app_module_path_,
                              app_class_name_, host, port)));
}

void StyledOutput::StartedApp() {
  Write(Ok(fmt::format("Started {}:{}", app_module_path_, app_class_name_)));
}

void StyledOutput::AppModuleNotFound(const Error& err) {
  Write(ErrorHeader(fmt::format("Could not find app module {}: {}", app_module_path_, err)));
}

void StyledOutput::AwaitingAppChanges() {
  Write(Lifecycle(fmt::format("Waiting for changes to '{}'...", app_module_path_)));
}

void StyledOutput::ErrorParsingApp(const Error& err) {
  Write(Problem(DescribeParseError(app_module_path_, app_class_name_, err)));
}

void StyledOutput::ErrorStartingApp(const Error& err) {
  Write(Problem(DescribeStartError(app_module_path_, app_class_name_, err)));
}

void StyledOutput::ErrorServingApp(std::string_view port, const Error& err) {
  Write(
      ErrorHeader(fmt::format("Could not serve the development server on port {}: {}", port, err)));
}

void StyledOutput::ErrorWatchingAppFiles(const Error& err) {
  Write(ErrorHeader(fmt::format("Error watching '{}' for changes: {}", app_module_path_, err)));
}

void StyledOutput::FileUpdatedRestartingApp() {
  Write(Notice(fmt::format("File '{}' changed, restarting app...", app_module_path_)));
}

void StyledOutput::ErrorUpdateAddingElement() {
  Write(ErrorHeader("Could not update app, error adding elements."));
}

void StyledOutput::ErrorUpdateRemovingElement() {
  Write(ErrorHeader("Could not update app, error removing elements."));
}

void StyledOutput::ErrorUpdateUpdatingElement() {
  Write(ErrorHeader("Could not update app, error updating elements."));
}

void StyledOutput::ErrorCreatingAppSession(const Error& err) {
  Write(ErrorHeader("Could not create app session:" + err.Message()));
}

void StyledOutput::ErrorGettingAppOutputStream(std::string_view stream) {
  // The message's own trailing line feed leaves an empty line after it.
  Write(ErrorHeader(fmt::format("Could not access stream {} running {}:{}", stream,
                                app_module_path_, app_class_name_)) +
        "\n");
}

void StyledOutput::Stopping() { Write(Notice("Stopping development server"), /*last=*/true); }

// Renders the title, then the notes in their given order, then the context if there is one. Hints
// differ from error notes only by colour, so in plain output they look alike. A context that is
// present but empty still prints one bar.
std::string StyledOutput::Problem(const AppProblem& p) const {
  std::string text = ErrorHeader(p.title);
  for (const auto& note : p.notes) text += note.hint ? Notice(note.text) : ErrorBody(note.text);
  if (p.context) text += ErrorContext(*p.context);
  return text;
}

void StyledOutput::ErrorReadingApp(std::string_view output, const Error& err) {
  Write(Problem(DescribeReadError(app_module_path_, app_class_name_, output, err)));
}

void StyledOutput::ErrorLoadingApp(const ParseAppDefinitionError& err) {
  // The description can be empty here, and then nothing is printed.
  if (auto p = DescribeLoadError(app_module_path_, err)) Write(Problem(*p));
}

// Expects a line without its line feed, since one is added here. Only the name is styled; the bar
// and the app's text follow unchanged, so escape codes the app prints pass through even when
// colour is off. The line "hi" from app.py and Main prints as "app.py:Main│hi".
void StyledOutput::PrintAppLogLine(std::string_view line) {
  std::string text =
      Styled(color_, kLogNameStyle, fmt::format("{}:{}", app_module_path_, app_class_name_));
  text += kBar;
  text += line;
  text += "\n";
  Write(text);
}

}  // namespace qv::appdev
