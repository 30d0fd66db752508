/*
 * Turns failures into AppProblem values, with one function for each stage: running the reader,
 * parsing its answer, interpreting the error record in a readable answer, and starting the app
 * process. The functions keep no state and print nothing, so the caller decides where a problem is
 * shown. DescribeLoadError alone picks between several kinds and may return nothing.
 */
#include "appdev/problem.h"

#include <fmt/format.h>

namespace qv::appdev {

using Kind = AppProblem::Kind;

AppProblem DescribeReadError(std::string_view module, std::string_view class_name,
                             std::string_view output, const Error& err) {
  // The output is copied into an owned string because the problem can outlive the view. Empty
  // output gives a context that is present but empty.
  return AppProblem{
      .kind = Kind::kReaderFailed,
      .title = fmt::format("An error occurred while reading the app definition of {}:{}: {}",
                           module, class_name, err),
      .notes = {{"This could be due to a bug in the quorvane app engine."},
                {"The following error message was produced, while reading the app:"}},
      .context = std::string(output),
  };
}

AppProblem DescribeParseError(std::string_view module, std::string_view class_name,
                              const Error& err) {
  return AppProblem{
      .kind = Kind::kUnreadableAnswer,
      .title = fmt::format("An error occurred while reading the app definition of {}:{}: {}",
                           module, class_name, err),
  };
}

std::optional<AppProblem> DescribeLoadError(std::string_view module,
                                            const ParseAppDefinitionError& err) {
  // The order of these tests is the priority: a record with both app_not_found and syntax set is
  // described as a missing app.
  if (err.module_not_found) {
    return AppProblem{
        .kind = Kind::kModuleNotFound,
        .title = fmt::format("The module '{}' imported in your python code was not found",
                             err.module_not_found->module),
        .notes = {{"Common reasons for this include:", true},
                  {" * Some of your external dependencies have not been installed", true},
                  {" * You have not activated the correct virtual environment", true},
                  {" * Or there might be an error in your import", true}},
    };
  }
  if (err.app_not_found) {
    AppProblem problem{
        .kind = Kind::kAppNotFound,
        .title = fmt::format("The app '{}' was not found in the specified module '{}'",
                             err.app_not_found->app, module),
    };
    // With "Shop" and "Admin" found, the notes are the heading, " * Shop" and " * Admin"; with
    // none found there is a single note. All of them are hints.
    if (err.app_not_found->found_apps.empty()) {
      problem.notes.push_back(
          {"We found no defined apps in that module, are you sure it is the correct one?", true});
    } else {
      problem.notes.push_back({"The following apps were found in the module", true});
      for (const auto& app : err.app_not_found->found_apps)
        problem.notes.push_back({" * " + app, true});
    }
    return problem;
  }
  if (err.syntax) {
    return AppProblem{
        .kind = Kind::kSyntaxError,
        .title = fmt::format("A syntax error occurred, loading your app module '{}': {}", module,
                             err.syntax->msg),
        .notes = {{fmt::format("The error occurred in \"{}\", line {}, column {}:", module,
                               err.syntax->pos.line, err.syntax->pos.offset)}},
        .context = err.syntax->context,
        .position = err.syntax->pos,
    };
  }
  if (err.unknown) {
    return AppProblem{
        .kind = Kind::kLoadException,
        .title = fmt::format("An unhandled exception of type '{}' was raised loading '{}'",
                             err.unknown->type_name, module),
        .context = err.unknown->traceback,
    };
  }
  // Reached when the record is present but empty, so the caller must cope with a failure that has
  // no description.
  return std::nullopt;
}

AppProblem DescribeStartError(std::string_view module, std::string_view class_name,
                              const Error& err) {
  return AppProblem{
      .kind = Kind::kStartFailed,
      .title = fmt::format("Could not start {}:{}: {}", module, class_name, err),
  };
}

}  // namespace qv::appdev
