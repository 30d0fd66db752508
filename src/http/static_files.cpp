/*
 * Serves a tree of embedded files over HTTP and wires it into a router as a web UI. A request path
 * is reduced to a relative name, looked up among the tree's files and then, if none has it, tried
 * as a folder prefix. Files pass the conditional and range checks before their bytes are attached;
 * folders become an HTML listing, and a name that matches neither gets a 404. Bodies are set as
 * views of the files' data, and the handler's closure shares ownership of the tree.
 */
#include "http/static_files.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "http/html.h"

namespace qv::http {

// Looks up the lower-cased text from the last dot on: "img/LOGO.PNG" gives ".png" and so
// image/png, while "a.tar.gz" is looked up as ".gz", which has no entry and falls back to
// application/octet-stream. The returned view points at string literals, so it never dangles.
std::string_view ContentTypeFor(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the name has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

namespace {

Response PlainStatus(int status, std::string_view text) {
  return TextResponse(status, kPlainText, std::string(text) + "\n");
}

// Only the list's items lose the "W/" prefix, so `etag` must come without one to match.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  for (std::string_view item : ListItems(list)) {
    if (item.starts_with("W/")) item.remove_prefix(2);  // weak comparison for If-None-Match
    if (item == "*" || item == etag) return true;
  }
  return false;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  std::uint64_t value = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "12x"; `ec` catches overflow and text with no leading digit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

enum class RangeOutcome { kWhole, kRange, kUnsatisfiable };

/// Reads a single "bytes=" range. Several ranges or a malformed header serve the whole file,
/// which HTTP allows a server to do.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeOutcome::kWhole;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kWhole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // With nothing before the dash, the number counts bytes from the end. For a size of 1000,
  // "bytes=-200" gives 800 to 999, and "bytes=-5000" is held by min to 0 to 999, which keeps the
  // unsigned subtraction from wrapping.
  if (a.empty()) {
    auto suffix = ParseNumber(b);
    if (!suffix) return RangeOutcome::kWhole;
    // An empty file would make size - 1 wrap, and a suffix of 0 selects no bytes.
    if (*suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    out = {size - std::min(*suffix, size), size - 1};
    return RangeOutcome::kRange;
  }
  auto first = ParseNumber(a);
  if (!first) return RangeOutcome::kWhole;
  std::optional<std::uint64_t> last =
      b.empty() ? std::optional<std::uint64_t>(size) : ParseNumber(b);
  if (!last || *last < *first) return RangeOutcome::kWhole;
  if (*first >= size) return RangeOutcome::kUnsatisfiable;
  // An end past the file is cut back: with size 1000, "bytes=900-2000" becomes 900 to 999. Size is
  // at least 1 here, because `first` is below it.
  out = {*first, std::min(*last, size - 1)};
  return RangeOutcome::kRange;
}

/// "a/./b/../c" -> "a/c"; nullopt when the path climbs above the root.
std::optional<std::string> CleanRelative(std::string_view path) {
  std::vector<std::string_view> parts;
  // Leading, doubled and trailing slashes yield empty parts, which are dropped. "/assets/" and
  // "/assets" therefore come out alike, and a caller that cares about the final slash must look at
  // the original path.
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "/a/../../b" the first ".." removes "a" and the second finds nothing left to remove.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Response ServeFile(const Request& request, const EmbeddedFile& file) {
  Response response;
  response.headers.Set("Content-Type", std::string(ContentTypeFor(file.name)));
  response.headers.Set("ETag", std::string(file.etag));
  response.headers.Set("Accept-Ranges", "bytes");
  // Checked ahead of Range, so a client whose copy is current gets a 304 even if it asked for part
  // of the file.
  if (auto inm = request.headers.Get("If-None-Match"); inm && EtagListMatches(*inm, file.etag)) {
    response.status = 304;
    // Drops the Content-Type and Accept-Ranges set above; the 304 carries the ETag alone.
    response.headers = Headers();
    response.headers.Set("ETag", std::string(file.etag));
    return response;
  }
  std::string_view data = file.data;
  auto range_header = request.headers.Get("Range");
  auto if_range = request.headers.Get("If-Range");
  // A differing If-Range tag means the client holds part of another version, so it gets the whole
  // file instead of a piece that would not fit.
  if (range_header && (!if_range || *if_range == file.etag)) {
    ByteRange range{};
    switch (ParseRange(*range_header, data.size(), range)) {
      case RangeOutcome::kWhole: break;
      case RangeOutcome::kUnsatisfiable: {
        Response refused = PlainStatus(416, "invalid range: failed to overlap");
        refused.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        return refused;
      }
      case RangeOutcome::kRange:
        response.status = 206;
        response.headers.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" +
                                                  std::to_string(data.size()));
        // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
        response.body_view = data.substr(range.first, range.last - range.first + 1);
        return response;
    }
  }
  response.body_view = data;
  return response;
}

}  // namespace

Handler StaticFileHandler(EmbeddedTree tree) {
  return [tree = std::move(tree)](Request& request) -> Response {
    auto rel = CleanRelative(request.path);
    if (!rel) return PlainStatus(404, "404 page not found");
    for (const EmbeddedFile& file : *tree) {
      if (file.name == *rel && !rel->empty()) {
        if (request.path.ends_with('/')) {
          // A file asked for as a folder; answer at its real address.
          Response redirect;
          redirect.status = 301;
          redirect.headers.Set("Location", "/" + *rel);
          return redirect;
        }
        return ServeFile(request, file);
      }
    }
    // A folder: the names directly below it.
    std::string prefix = rel->empty() ? "" : *rel + "/";
    // The set sorts the names and merges repeats: at the root, "css/a.css" and "css/b.css" both
    // shorten to "css/" and make one entry.
    std::set<std::string> entries;
    for (const EmbeddedFile& file : *tree) {
      // A non-empty prefix ends in a slash, so the folder "assets" does not pick up
      // "assets2/x.js".
      if (!file.name.starts_with(prefix)) continue;
      std::string_view rest = file.name.substr(prefix.size());
      std::size_t slash = rest.find('/');
      entries.insert(
          std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    if (entries.empty()) return PlainStatus(404, "404 page not found");
    // The listing's links are relative. Without the final slash a browser at "/assets" would
    // resolve "a.js" to "/a.js", not "/assets/a.js".
    if (!request.path.ends_with('/')) {
      Response redirect;
      redirect.status = 301;
      redirect.headers.Set("Location", request.path + "/");
      return redirect;
    }
    Response listing;
    listing.headers.Set("Content-Type", "text/html; charset=utf-8");
    listing.body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& entry : entries) {
      listing.body += "<a href=\"" + HtmlEscape(entry) + "\">" + HtmlEscape(entry) + "</a>\n";
    }
    listing.body += "</pre>\n";
    return listing;
  };
}

Handler IndexHandler(std::string_view page) {
  // Captures the view, not the text, so the page's bytes must outlive the handler.
  return [page](Request&) {
    Response response;
    response.headers.Set("Content-Type", "text/html");
    response.body_view = page;
    response.write_failure_message = "error serving SPA index";
    return response;
  };
}

Status RegisterSpa(Router& router, EmbeddedTree tree) {
  auto index = std::find_if(tree->begin(), tree->end(),
                            [](const EmbeddedFile& f) { return f.name == "index.html"; });
  // Checked before the first route is added, so a failure leaves the router as it was.
  if (index == tree->end()) return Fail("the web UI's files have no index.html");
  Handler files = StaticFileHandler(tree);
  router.Handle("/assets/", files);
  router.Handle("/vite.svg", files);
  router.Handle("/", IndexHandler(index->data));
  return {};
}

Status RegisterEmbeddedSpa(Router& router) {
  return RegisterSpa(router, std::make_shared<const std::vector<EmbeddedFile>>(SpaFiles()));
}

}  // namespace qv::http
