#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/graphql_client.h"

/// The upload archive's file for `push`, one implementation per system. Neither call follows a
/// link put in the archive's place.
namespace qv::cli::archive_file {

/// Creates `name` for reading and writing; fails when anything already has that name (a folder
/// that could not be removed, a link). On Windows the file may be deleted while open, so that a
/// console event removes it (common/remove_on_signal.h).
Result<platform::File> Create(const std::string& name);

/// Opens the written archive again for the upload to read.
Result<platform::File> Reopen(const std::string& name);

/// The size of the file open as `fd`, and how far its descriptor has read: the upload reads it
/// from start to end, so that is how much has been sent.
std::optional<std::uint64_t> Size(int fd);
std::optional<std::uint64_t> Position(int fd);

}  // namespace qv::cli::archive_file
