#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdev/parse.h"
#include "common/error.h"

namespace qv::appdev {

/// Why the app does not run, worded once for everywhere the developer is told: the console
/// prints it in its styles, the web page shows it in a panel.
struct AppProblem {
  enum class Kind {
    kSyntaxError,
    kModuleNotFound,
    kAppNotFound,
    kLoadException,
    kReaderFailed,
    kUnreadableAnswer,
    kStartFailed,
  };
  struct Note {
    std::string text;
    bool hint = false;  ///< advice (the console's notice style) rather than part of the error
  };

  Kind kind;
  std::string title;
  std::vector<Note> notes;
  /// Quoted text: source lines, a traceback or the reader's output; absent when there is none.
  std::optional<std::string> context;
  /// Syntax errors: where in the file, the column counted from 1 in the context's first line.
  std::optional<AppCodeCoordinate> position;

  bool operator==(const AppProblem&) const = default;
};

/// The reader could not be run or ended with a failure; `output` is what it wrote.
AppProblem DescribeReadError(std::string_view module, std::string_view class_name,
                             std::string_view output, const Error& err);
/// The reader's answer was not one document of the expected shape.
AppProblem DescribeParseError(std::string_view module, std::string_view class_name,
                              const Error& err);
/// The reader's error record; nothing when no member of it is set.
std::optional<AppProblem> DescribeLoadError(std::string_view module,
                                            const ParseAppDefinitionError& err);
/// The app process could not be started.
AppProblem DescribeStartError(std::string_view module, std::string_view class_name,
                              const Error& err);

}  // namespace qv::appdev
