#include "appdev/problem.h"

#include <fmt/format.h>

namespace qv::appdev {

using Kind = AppProblem::Kind;

AppProblem DescribeReadError(std::string_view module, std::string_view className,
                             std::string_view output, const Error& err) {
  return AppProblem{
      .kind = Kind::kReaderFailed,
      .title = fmt::format("An error occurred while reading the app definition of {}:{}: {}",
                           module, className, err),
      .notes = {{"This could be due to a bug in the quorvane app engine."},
                {"The following error message was produced, while reading the app:"}},
      .context = std::string(output),
  };
}

AppProblem DescribeParseError(std::string_view module, std::string_view className,
                              const Error& err) {
  return AppProblem{
      .kind = Kind::kUnreadableAnswer,
      .title = fmt::format("An error occurred while reading the app definition of {}:{}: {}",
                           module, className, err),
  };
}

std::optional<AppProblem> DescribeLoadError(std::string_view module,
                                            const ParseAppDefinitionError& err) {
  if (err.ModuleNotFound) {
    return AppProblem{
        .kind = Kind::kModuleNotFound,
        .title = fmt::format("The module '{}' imported in your python code was not found",
                             err.ModuleNotFound->Module),
        .notes = {{"Common reasons for this include:", true},
                  {" * Some of your external dependencies have not been installed", true},
                  {" * You have not activated the correct virtual environment", true},
                  {" * Or there might be an error in your import", true}},
    };
  }
  if (err.AppNotFound) {
    AppProblem problem{
        .kind = Kind::kAppNotFound,
        .title = fmt::format("The app '{}' was not found in the specified module '{}'",
                             err.AppNotFound->App, module),
    };
    if (err.AppNotFound->FoundApps.empty()) {
      problem.notes.push_back(
          {"We found no defined apps in that module, are you sure it is the correct one?", true});
    } else {
      problem.notes.push_back({"The following apps were found in the module", true});
      for (const auto& app : err.AppNotFound->FoundApps) problem.notes.push_back({" * " + app, true});
    }
    return problem;
  }
  if (err.Syntax) {
    return AppProblem{
        .kind = Kind::kSyntaxError,
        .title = fmt::format("A syntax error occurred, loading your app module '{}': {}", module,
                             err.Syntax->Msg),
        .notes = {{fmt::format("The error occurred in \"{}\", line {}, column {}:", module,
                               err.Syntax->Pos.Line, err.Syntax->Pos.Offset)}},
        .context = err.Syntax->Context,
        .position = err.Syntax->Pos,
    };
  }
  if (err.Unknown) {
    return AppProblem{
        .kind = Kind::kLoadException,
        .title = fmt::format("An unhandled exception of type '{}' was raised loading '{}'",
                             err.Unknown->Typename, module),
        .context = err.Unknown->Traceback,
    };
  }
  return std::nullopt;
}

AppProblem DescribeStartError(std::string_view module, std::string_view className,
                              const Error& err) {
  return AppProblem{
      .kind = Kind::kStartFailed,
      .title = fmt::format("Could not start {}:{}: {}", module, className, err),
  };
}

}  // namespace qv::appdev
