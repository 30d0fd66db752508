/*
 * Checks multipart/form-data handling at two levels: the parser fed directly from strings, and the
 * running server reached over HTTP at /query. Body builds the text of small requests, while
 * GeneratedUpload produces large ones piece by piece. A parser takes consecutive pieces through
 * Feed and then yields the form from Finish. Tests that force a spill point the limits at a
 * TempDir and count the temporary files open there, because such a file has to exist while its
 * upload is in use and be gone afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/random_bytes.h"
#include "http/client.h"
#include "http/fixture.h"
#include "http/multipart.h"
#include "http/process_probe.h"

namespace qv::http::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// A fresh folder for spilled uploads, removed at the end.
struct TempDir {
  TempDir() {
    std::array<unsigned char, 8> random{};
    EXPECT_TRUE(FillRandomBytes(random));
    std::string name = "qv-http-test-";
    // The modulo keeps the low four bits of each byte, so eight bytes become eight hex digits:
    // 0x3f gives f. Test processes running side by side thus hardly ever share a folder.
    for (unsigned char byte : random) name += "0123456789abcdef"[byte % 16];
    path = fs::temp_directory_path() / name;
    fs::create_directory(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

/// The server may still be finishing the request when the client has its answer.
bool EventuallyNoOpenTempFilesIn(const fs::path& dir) {
  // A thousand tries, 10 ms apart, wait at least ten seconds before giving up; the first count of
  // zero ends the wait at once.
  for (int i = 0; i < 1000; ++i) {
    if (OpenTempFilesIn(dir) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each part is a tuple of name, filename and content. An empty filename makes it a text field;
// otherwise the filename and a text/plain type are added, which makes it a file. Strings go in
// unescaped, so a quote inside a name would end it early. The text before the first delimiter and
// after the last belongs to no part.
std::string Body(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body = "preamble to ignore\r\n";
  for (const auto& [name, filename, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\nepilogue";
}

TEST(MultipartParserTest, DecodesWhateverTheChunking) {
  // The file's content holds near-delimiters to catch a matcher that splits badly.
  const std::string file_content = "line\r\n--bound\r\nnot a delimiter\r\n--boundar";
  const std::string body = Body("boundary", {{"operations", "", R"({"query":"q"})"},
                                             {"map", "", R"({"0":["variables.f"]})"},
                                             {"0", "a.txt", file_content},
                                             {"empty", "", ""}});
  // Single bytes put a chunk border at every position of the delimiters and headers; 2, 7 and 13
  // shift the borders, and body.size() is the case of one Feed for everything.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{13}, body.size()}) {
    SCOPED_TRACE(chunk);
    MultipartParser parser("boundary", {});
    for (std::size_t i = 0; i < body.size(); i += chunk) ASSERT_TRUE(parser.Feed(std::string_view(body).substr(i, chunk)));
    auto form = parser.Finish();
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ((*form)->fields.at("operations"), R"({"query":"q"})");
    EXPECT_EQ((*form)->fields.at("map"), R"({"0":["variables.f"]})");
    EXPECT_EQ((*form)->fields.at("empty"), "");
    ASSERT_EQ((*form)->files.size(), 1u);
    auto file = (*form)->File("0");
    EXPECT_EQ(file->Filename(), "a.txt");
    EXPECT_EQ(file->ContentType(), "text/plain");
    EXPECT_EQ(*file->ReadAll(), file_content);
    EXPECT_FALSE(file->Spilled());
  }
}

TEST(MultipartParserTest, RefusesBrokenBodies) {
  struct Case {
    std::string name, body;
    // Tells which call must report the error: Feed for input that is already wrong, Finish for
    // input that merely stops too soon and could still have been completed.
    bool fails_on_feed;
  } cases[] = {
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", false},
      {"nothing at all", "", false},
      {"header line without colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", true},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", true},
      {"junk after delimiter", "--bXY\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartParser parser("b", {});
    auto fed = parser.Feed(c.body);
    EXPECT_EQ(!fed, c.fails_on_feed);
    if (fed) {
      EXPECT_FALSE(parser.Finish());
    }
  }
}

TEST(MultipartParserTest, FilesBeyondTheMemoryLimitGoToNamelessTemporaryFiles) {
  TempDir dir;
  MultipartLimits limits;
  // 400 + 3000 bytes exceed 1000 while the small file alone fits, so just the second file has to
  // leave memory.
  limits.max_memory_bytes = 1000;
  limits.temp_dir = dir.path;
  std::string small(400, 's'), big(3000, 'b');
  // One odd byte makes a wrong offset visible: Read(1230, 10) below must return it at index 1234 -
  // 1230 = 4.
  big[1234] = 'X';
  std::shared_ptr<MultipartForm> form;
  {
    // The inner scope destroys the parser before the form is read, so the form has to keep alive
    // what it needs, the temporary file included.
    MultipartParser parser("zz", limits);
    ASSERT_TRUE(parser.Feed(Body("zz", {{"small", "s.bin", small}, {"big", "b.bin", big}})));
    auto done = parser.Finish();
    ASSERT_TRUE(done);
    form = *done;
  }
  EXPECT_FALSE(form->File("small")->Spilled());
  auto spilled = form->File("big");
  EXPECT_TRUE(spilled->Spilled());
  EXPECT_EQ(*spilled->ReadAll(), big);
  EXPECT_EQ(*spilled->Read(1230, 10), big.substr(1230, 10));
  EXPECT_EQ(OpenTempFilesIn(dir.path), 1);
  EXPECT_EQ(fs::is_empty(dir.path), !kOpenTempFilesHaveNames) << "where the system allows, a spilled upload has no name on disk";
  // Either the form or the file taken from it may keep the temporary file open, so both are
  // released before the count is expected to be 0.
  form.reset();
  spilled.reset();
  EXPECT_EQ(OpenTempFilesIn(dir.path), 0);

  MultipartParser fields("zz", limits);
  EXPECT_FALSE(fields.Feed(Body("zz", {{"operations", "", big}}))) << "text fields are bounded by memory";
}

// Fifty files of 60 bytes meet a limit of 100: one fits, a second would make 120. Asking for at
// least 48 spilled files leaves room for two in memory. The letter that fills a file depends on
// its index, so a read landing in a neighbour's range of the shared file returns the wrong letter.
TEST(MultipartParserTest, AllSpilledFilesShareOneTemporaryFile) {
  TempDir dir;
  MultipartLimits limits;
  limits.max_memory_bytes = 100;
  limits.temp_dir = dir.path;
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  for (int i = 0; i < 50; ++i) parts.emplace_back("f" + std::to_string(i), "f.bin", std::string(60, static_cast<char>('a' + i % 26)));
  MultipartParser parser("zz", limits);
  ASSERT_TRUE(parser.Feed(Body("zz", parts)));
  auto form = parser.Finish();
  ASSERT_TRUE(form);
  EXPECT_EQ(OpenTempFilesIn(dir.path), 1) << "one descriptor for the request, not one per file";
  int spilled = 0;
  for (int i = 0; i < 50; ++i) {
    auto file = (*form)->File("f" + std::to_string(i));
    ASSERT_TRUE(file);
    spilled += file->Spilled();
    EXPECT_EQ(*file->ReadAll(), std::get<2>(parts[i])) << i;
    EXPECT_EQ(*file->Read(10, 5), std::get<2>(parts[i]).substr(10, 5)) << i;
  }
  EXPECT_GE(spilled, 48);
}

TEST(MultipartParserTest, PartsBeyondTheCapAreRefused) {
  MultipartLimits limits;
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  // The <= makes one part more than the cap, 1001 parts named 0 to 1000. Dropping the last one
  // below tests the cap itself, with a new parser because the first has already failed.
  for (std::size_t i = 0; i <= limits.max_parts; ++i) parts.emplace_back(std::to_string(i), "x", "1");
  MultipartParser parser("zz", limits);
  auto fed = parser.Feed(Body("zz", parts));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().Message(), "multipart request has more than 1000 parts");
  parts.pop_back();
  MultipartParser at_cap("zz", limits);
  EXPECT_TRUE(at_cap.Feed(Body("zz", parts)));
  EXPECT_TRUE(at_cap.Finish());
}

class UploadTest : public ServerFixture {
 protected:
  HttpReply Upload(const std::string& body, const std::string& boundary = "XyZ") {
    return Fetch(port, "POST", "/query", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  }
};

// The map sends one to f and l.1, and two to l.0, so the list comes out as two, one. A file used
// at two paths is still listed once in uploads, hence the size of 2.
TEST_F(UploadTest, FilesReplaceTheirVariables) {
  std::string body = Body("XyZ", {{"operations", "", R"({"query":"mutation($f: Upload!, $l: [Upload!]!) { up }","variables":{"f":null,"l":[null,null]}})"},
                                  {"map", "", R"({"one":["variables.f","variables.l.1"],"two":["variables.l.0"]})"},
                                  {"one", "one.txt", "first file"},
                                  {"two", "two.txt", "second"}});
  HttpReply reply = Upload(body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json echo = Json::parse(reply.body)["data"]["echo"];
  EXPECT_EQ(echo["variables"], Json::parse(R"({"f":{"__upload":"one"},"l":[{"__upload":"two"},{"__upload":"one"}]})"));
  ASSERT_EQ(echo["uploads"].size(), 2u);
  EXPECT_EQ(echo["uploads"][0]["filename"], "one.txt");
  EXPECT_EQ(echo["uploads"][0]["content"], "first file");
  EXPECT_EQ(echo["uploads"][1]["content"], "second");
}

TEST_F(UploadTest, MalformedFormsAreRefused) {
  std::vector<std::tuple<std::string, std::string, std::string>> many = {
      {"operations", "", R"({"query":"{x}"})"}, {"map", "", "{}"}};
  for (int i = 0; i < 20'000; ++i) many.emplace_back(std::to_string(i), "f", "1");
  struct Case {
    std::string name, body, boundary, error;
  } cases[] = {
      {"20,000 file parts", Body("XyZ", many), "XyZ", "multipart request has more than 1000 parts"},
      {"map names a missing file",
       Body("XyZ", {{"operations", "", R"({"query":"{x}","variables":{"f":null}})"}, {"map", "", R"({"9":["variables.f"]})"}}),
       "XyZ", "failed to get key 9 from form"},
      {"path outside variables",
       Body("XyZ", {{"operations", "", R"({"query":"{x}"})"}, {"map", "", R"({"0":["query"]})"}, {"0", "a", "x"}}), "XyZ",
       "invalid operations paths for key 0"},
      {"path to nothing",
       Body("XyZ", {{"operations", "", R"({"query":"{x}","variables":{}})"}, {"map", "", R"({"0":["variables.g"]})"}, {"0", "a", "x"}}),
       "XyZ", "invalid operations paths for key 0"},
      {"no operations", Body("XyZ", {{"map", "", "{}"}}), "XyZ", "operations form field is missing"},
      {"truncated", "--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n{}", "XyZ",
       "unexpected end of multipart body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Upload(c.body, c.boundary);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Json::parse(reply.body)["errors"][0]["message"], c.error);
  }
}

/// Streams a multipart upload of one file of `size` pseudo-random bytes.
class GeneratedUpload : public StreamedRequest {
 public:
  explicit GeneratedUpload(std::uint64_t size) : size_(size) {
    head_ = "--B\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n"
            R"({"query":"mutation($f: Upload!) { up }","variables":{"f":null}})"
            "\r\n--B\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n"
            R"({"0":["variables.f"]})"
            "\r\n--B\r\nContent-Disposition: form-data; name=\"0\"; filename=\"big.bin\"\r\n\r\n";
    tail_ = "\r\n--B--\r\n";
  }
  // Has to equal the total of what Next hands out, because the tests pass it to FetchStreamed as
  // the body's length.
  std::uint64_t Length() const { return head_.size() + size_ + tail_.size(); }
  // Steps through head, content and tail, one piece per call, and returns an empty string once
  // nothing is left. A size of 5 << 20 takes seven calls with data: the head, five pieces of 1 MiB
  // and the tail. Memory use stays at about one piece whatever the size.
  std::string Next() override {
    if (!head_sent_) {
      head_sent_ = true;
      return head_;
    }
    if (sent_ < size_) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size_ - sent_));
      std::string piece(n, '\0');
      // Letters a to z alone, so the content can hold neither a line break nor a delimiter.
      for (char& c : piece) c = static_cast<char>('a' + (rng_() % 26));
      sent_ += n;
      return piece;
    }
    if (!tail_sent_) {
      tail_sent_ = true;
      return tail_;
    }
    return "";
  }

 private:
  std::uint64_t size_, sent_ = 0;
  std::string head_, tail_;
  bool head_sent_ = false, tail_sent_ = false;
  std::minstd_rand rng_{42};
};

TEST_F(UploadTest, LargeUploadSpillsAndLeavesNothingBehind) {
  TempDir dir;
  Restart([&](ServerOptions& options) {
    options.uploads.max_memory_bytes = 2 << 20;
    options.uploads.temp_dir = dir.path;
  });
  // Stays -1 if the hook never runs, which differs from a hook that counted no files.
  int open_during_execution = -1;
  service->on_execute = [&](const GraphQLRequest&) { open_during_execution = OpenTempFilesIn(dir.path); };
  GeneratedUpload upload(5 << 20);
  HttpReply reply = FetchStreamed(port, "POST", "/query", {{"Content-Type", "multipart/form-data; boundary=B"}},
                                  upload.Length(), upload);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json file = Json::parse(reply.body)["data"]["echo"]["uploads"][0];
  EXPECT_EQ(file["size"], 5 << 20);
  EXPECT_EQ(file["spilled"], true);
  EXPECT_EQ(open_during_execution, 1);
  EXPECT_TRUE(EventuallyNoOpenTempFilesIn(dir.path)) << "the temporary file outlived its request";
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(UploadTest, RequestOverTheSizeLimitIsRefused) {
  TempDir dir;
  Restart([&](ServerOptions& options) {
    options.uploads.max_request_bytes = 3 << 20;
    options.uploads.max_memory_bytes = 1 << 20;
    options.uploads.temp_dir = dir.path;
  });
  // 4 MiB of content against a request limit of 3 MiB must be refused before execution. The memory
  // limit of 1 MiB is lower still, so content already received may have spilled and has to be gone
  // too.
  bool executed = false;
  service->on_execute = [&](const GraphQLRequest&) { executed = true; };
  GeneratedUpload upload(4 << 20);
  HttpReply reply = FetchStreamed(port, "POST", "/query", {{"Content-Type", "multipart/form-data; boundary=B"}},
                                  upload.Length(), upload);
  EXPECT_EQ(reply.status, 413);
  EXPECT_FALSE(executed);
  EXPECT_TRUE(EventuallyNoOpenTempFilesIn(dir.path));
}

}  // namespace
}  // namespace qv::http::testing
