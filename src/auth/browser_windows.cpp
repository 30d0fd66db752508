#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "auth/browser.h"
#include "auth/start_command.h"
#include "common/utf16.h"

namespace qv::auth {
namespace {

bool IsWebAddress(const std::string& url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

Status OpenInBrowser(const std::string& url, const Environment&) {
  // Anything but a web address would be opened as a file or run as a program.
  if (!IsWebAddress(url)) return Fail("only http and https addresses are opened");
  // The shell's handlers may use COM; it is made ready on this thread if it was not.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring address = utf16::FromUtf8(url);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values up to 32 are errors.
  if (result <= 32) return Fail(Errorf("cannot open the browser: error {}", result));
  return {};
}

Status StartBrowserCommand(const std::string& url, const Environment& getenv) {
  auto line = CmdStartCommandLine(url, getenv);
  if (!line) return Fail(line.error());
  // cmd from the system folder by its full name: not one that the working folder or PATH offers.
  std::wstring cmd(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(cmd.data(), static_cast<UINT>(cmd.size()));
  if (length == 0 || length >= cmd.size()) return Fail("cannot start cmd: no system folder");
  cmd.resize(length);
  cmd += L"\\cmd.exe";
  std::wstring command_line = utf16::FromUtf8(*line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handles of ours and no console window: the browser must not write into our console.
  if (!::CreateProcessW(cmd.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
    return Fail(Errorf("cannot start cmd: error {}", ::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace qv::auth
