#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "appdev/watcher.h"
#include "common/utf16.h"
#include "common/windows_error.h"

namespace qv::appdev {
namespace {

using Clock = std::chrono::steady_clock;

// Names coming and going, and content changes; attributes and security are left out, as
// inotify's attribute events are not writes either.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// What the system gathers for one folder between two reads (at most 64 KiB across a network);
// more is reported as an overflow.
constexpr DWORD kNotifyBufferBytes = 64 * 1024;
// The system reports each piece of a write, and the close, as a modification: changes to a
// file are one write once they have paused this long, as inotify's completed write is one.
constexpr auto kSettle = std::chrono::milliseconds(50);
// How long Close waits for the system to give back the buffers of cancelled reads.
constexpr DWORD kCancelWaitMs = 5000;
// The completion key that wakes the reader; folders use their address.
constexpr ULONG_PTR kWakeKey = 0;

std::string LastErrorText() { return WindowsErrorText(::GetLastError()); }

bool SameName(std::wstring_view a, std::wstring_view b) {
  // File names compare without case on Windows.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

struct SystemFileWatcher::State {
  struct Folder {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;  // UTF-8, for messages
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kNotifyBufferBytes / sizeof(DWORD));
    bool reading = false;  // a read is outstanding: its completion is still to come
    bool closing = false;  // no file of it is watched any more
  };
  struct Watch {
    Folder* folder;
    std::wstring name;  // the file's name in its folder; empty when the folder itself is watched
    std::string path;   // as given to Add, reported as the event's name
  };
  // A write not yet reported: the file's changes have not paused for kSettle yet.
  struct Settling {
    std::string path;
    std::uint32_t op;
    Clock::time_point due;
  };

  HANDLE port = nullptr;
  std::mutex mutex;  // guards folders, watches, closed and every Folder's fields
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<Watch> watches;
  bool closed = false;
  std::vector<Settling> settling;  // the reader's alone

  // Starts the next read of `folder`; false (with the error) when the system refuses it.
  // Called with the lock held.
  bool Arm(Folder& folder, std::string& error) {
    folder.overlapped = OVERLAPPED{};
    folder.reading = true;
    if (::ReadDirectoryChangesW(folder.handle, folder.buffer.data(), kNotifyBufferBytes, FALSE,
                                kNotifyFilter, nullptr, &folder.overlapped, nullptr)) {
      return true;
    }
    folder.reading = false;
    error = fmt::format("{}: {}", folder.path, LastErrorText());
    return false;
  }

  // Closes and forgets `folder`, whose read is not outstanding. Called with the lock held.
  void Drop(Folder* folder) {
    ::CloseHandle(folder->handle);
    std::erase_if(folders, [folder](const auto& f) { return f.get() == folder; });
  }
};

Result<std::unique_ptr<SystemFileWatcher>> SystemFileWatcher::Create() {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return Fail(Errorf("CreateIoCompletionPort: {}", LastErrorText()));
  StatePtr state(new State());
  state->port = port;
  return std::unique_ptr<SystemFileWatcher>(new SystemFileWatcher(std::move(state)));
}

void SystemFileWatcher::StateDelete::operator()(State* state) const { delete state; }

Status SystemFileWatcher::Add(const std::string& path) {
  const std::wstring wide = utf16::FromUtf8(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(Errorf("{}: {}", path, LastErrorText()));
  std::filesystem::path folder_path = PathFromUtf8(path);
  std::wstring name;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    name = folder_path.filename().wstring();
    folder_path = folder_path.has_parent_path() ? folder_path.parent_path() : L".";
  }
  const std::string folder_text = Utf8FromPath(folder_path);

  std::lock_guard lock(state_->mutex);
  if (state_->closed) return Fail(Errorf("{}: the watcher is closed", path));
  // One read per folder serves every file in it.
  State::Folder* folder = nullptr;
  for (const auto& f : state_->folders) {
    if (!f->closing && f->path == folder_text) folder = f.get();
  }
  if (folder == nullptr) {
    // Shared for deletion too, so that watching never keeps the developer from moving or
    // removing the folder.
    HANDLE handle =
        ::CreateFileW(folder_path.c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail(Errorf("{}: {}", path, LastErrorText()));
    auto made = std::make_unique<State::Folder>();
    made->handle = handle;
    made->path = folder_text;
    // On a completion port, the read goes on after the thread that started it (a session's
    // cycle thread adding an imported file) has ended.
    if (::CreateIoCompletionPort(handle, state_->port, reinterpret_cast<ULONG_PTR>(made.get()),
                                 0) == nullptr) {
      std::string error = LastErrorText();
      ::CloseHandle(handle);
      return Fail(Errorf("{}: {}", path, error));
    }
    std::string error;
    if (!state_->Arm(*made, error)) {
      ::CloseHandle(handle);
      return Fail(Errorf("{}: {}", path, error));
    }
    folder = made.get();
    state_->folders.push_back(std::move(made));
  }
  state_->watches.push_back(State::Watch{.folder = folder, .name = name, .path = path});
  return {};
}

Status SystemFileWatcher::Remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  auto& watches = state_->watches;
  auto it = std::ranges::find_if(watches, [&](const State::Watch& w) { return w.path == path; });
  if (it == watches.end()) return Fail(Errorf("{}: not watched", path));
  State::Folder* folder = it->folder;
  watches.erase(it);
  if (std::ranges::any_of(watches,
                          [folder](const State::Watch& w) { return w.folder == folder; })) {
    return {};
  }
  folder->closing = true;
  if (folder->reading) {
    // The reader drops it when the cancelled read comes back.
    ::CancelIoEx(folder->handle, &folder->overlapped);
  } else {
    state_->Drop(folder);
  }
  return {};
}

Status SystemFileWatcher::Close() {
  if (!reader_.joinable()) return {};
  reader_.request_stop();
  ::PostQueuedCompletionStatus(state_->port, 0, kWakeKey, nullptr);
  reader_.join();
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->watches.clear();
  std::size_t outstanding = 0;
  for (const auto& folder : state_->folders) {
    if (!folder->reading) continue;
    ::CancelIoEx(folder->handle, &folder->overlapped);
    ++outstanding;
  }
  // The system writes into a folder's buffer until its read comes back.
  const ULONGLONG give_up = ::GetTickCount64() + kCancelWaitMs;
  while (outstanding > 0) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= give_up) break;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(state_->port, &bytes, &key, &overlapped,
                                                static_cast<DWORD>(give_up - now));
    if (!ok && overlapped == nullptr) break;
    if (key == kWakeKey) continue;
    auto* folder = reinterpret_cast<State::Folder*>(key);
    if (folder->reading) {
      folder->reading = false;
      --outstanding;
    }
  }
  for (auto& folder : state_->folders) {
    ::CloseHandle(folder->handle);
    // A read that never came back may still write into the buffer: it is left to the system.
    if (folder->reading) static_cast<void>(folder.release());
  }
  state_->folders.clear();
  ::CloseHandle(state_->port);
  events_.Close();
  errors_.Close();
  return {};
}

void SystemFileWatcher::ReadLoop(std::stop_token stop) {
  State& state = *state_;
  while (!stop.stop_requested()) {
    DWORD timeout = INFINITE;
    if (!state.settling.empty()) {
      auto due = std::ranges::min(state.settling, {}, &State::Settling::due).due;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<DWORD>(std::max<std::int64_t>(wait.count(), 0));
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(state.port, &bytes, &key, &overlapped, timeout);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();

    std::vector<FileEvent> events;
    std::vector<Error> errors;
    // Reports what has settled, and everything of `path` (all when empty) at once.
    auto flush = [&](const std::string& path, Clock::time_point now) {
      std::erase_if(state.settling, [&](const State::Settling& s) {
        if (s.due > now && (path.empty() || s.path != path)) return false;
        events.push_back(FileEvent{.name = s.path, .op = s.op});
        return true;
      });
    };

    if (!ok && overlapped == nullptr) {
      if (code != WAIT_TIMEOUT) {
        errors_.Send(Errorf("GetQueuedCompletionStatus: {}", WindowsErrorText(code)), stop);
        return;
      }
    } else if (key != kWakeKey) {
      auto* folder = reinterpret_cast<State::Folder*>(key);
      std::lock_guard lock(state.mutex);
      folder->reading = false;
      if (folder->closing) {
        state.Drop(folder);
      } else if (!ok && code != ERROR_NOTIFY_ENUM_DIR) {
        // The folder went or cannot be read any more; its files are no longer watched.
        errors.push_back(Errorf("{}: {}", folder->path, WindowsErrorText(code)));
      } else {
        if (bytes == 0 || code == ERROR_NOTIFY_ENUM_DIR) {
          errors.push_back(
              Errorf("{}: too many changes at once; some were not seen", folder->path));
        }
        const auto* base = reinterpret_cast<const std::byte*>(folder->buffer.data());
        const std::size_t size = std::min<std::size_t>(bytes, kNotifyBufferBytes);
        for (std::size_t offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
          const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
          const std::size_t name_bytes = info->FileNameLength;
          if (offsetof(FILE_NOTIFY_INFORMATION, FileName) + name_bytes > size - offset) break;
          const std::wstring_view name(info->FileName, name_bytes / sizeof(wchar_t));
          const Clock::time_point now = Clock::now();
          for (const State::Watch& w : state.watches) {
            if (w.folder != folder || (!w.name.empty() && !SameName(w.name, name))) continue;
            const std::string reported =
                w.name.empty() ? Utf8FromPath(PathFromUtf8(w.path) / std::wstring(name)) : w.path;
            std::uint32_t settled = 0;
            std::uint32_t at_once = 0;
            switch (info->Action) {
              case FILE_ACTION_MODIFIED: settled = kWrite; break;
              // A rename onto the name is a save, often followed by modifications of the file.
              case FILE_ACTION_RENAMED_NEW_NAME: settled = kCreate | kWrite; break;
              case FILE_ACTION_ADDED: at_once = kCreate; break;
              case FILE_ACTION_REMOVED: at_once = kRemove; break;
              case FILE_ACTION_RENAMED_OLD_NAME: at_once = kRename; break;
              default: break;
            }
            if (settled != 0) {
              auto it = std::ranges::find(state.settling, reported, &State::Settling::path);
              if (it == state.settling.end()) {
                state.settling.push_back({.path = reported, .op = settled, .due = now + kSettle});
              } else {
                it->op |= settled;
                it->due = now + kSettle;
              }
            } else if (at_once != 0) {
              flush(reported, now);  // what came before goes first
              events.push_back(FileEvent{.name = reported, .op = at_once});
            }
            break;
          }
          if (info->NextEntryOffset == 0) break;
          offset += info->NextEntryOffset;
        }
        std::string error;
        if (!state.Arm(*folder, error)) errors.push_back(Error(error));
      }
    }
    flush("", Clock::now());
    for (Error& error : errors) {
      if (!errors_.Send(std::move(error), stop)) return;
    }
    for (FileEvent& event : events) {
      if (!events_.Send(std::move(event), stop)) return;
    }
  }
}

}  // namespace qv::appdev
