// init through the built binary: the real command line, platform client and file writing
// against the fake platform. Requests pass through a recording relay so that the manifest the
// binary sends can be compared byte for byte (the platform keeps only part of it).
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "fake_idp.h"
#include "fake_platform.h"
#include "platform/graphql_client.h"
#include "platform/operations.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fake_platform::FakePlatform;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

const std::string kWelcome =
    "Hi there, welcome to Quorvane.\nWe're happy you're here!\n"
    "Let's get started by entering basic information about your app.\n";

const std::string kStarter =
    "\nfrom quorvane import action, app, slider\n\n\n@app\nclass MyApp:\n\tcount: float\n"
    "\tstep: float = slider(min_value=0, max_value=10)\n\n\t@action\n"
    "\tdef increment(self) -> None:\n\t\tself.count += self.step\n\n\nappdef = MyApp\n";

// The text expected on success, with the id as read from the folder. It has to match to the byte,
// because the tests compare whole outputs with it.
std::string Success(const std::string& id) {
  return "\nThe app has been initialized!\nIf you need to edit some of the information you have "
         "just entered\ngo to quorvane.toml\n\nAPP ID:\n" +
         id +
         "\n\nThe APP ID is an access id to this app.\nIt exists in this project, but be sure to "
         "save it somewhere else in case you delete this folder and still want access.\n";
}

// The expected quorvane.toml. Values are pasted in without escaping, so callers must pass text
// free of quotes and backslashes. An empty description still gets its line, as an empty string.
std::string Toml(const std::string& name, const std::string& description,
                 const std::string& library, const std::string& python, int port) {
  return "name = \"" + name + "\"\ndescription = \"" + description + "\"\nlibrary = \"" + library +
         "\"\npython = \"" + python +
         "\"\napp_file = \"main.py\"\nrequirements_file = \"reqs.txt\"\nport = " +
         std::to_string(port) +
         "\ncover_image = \"app_cover.jpg\"\nexclude = [\"*venv\", \"venv*\", \".git\"]\n";
}

// The manifest expected in the registration request: the same fields in the same order as in Toml,
// without spaces and with the port as a bare number. It is compared as text, so a change of field
// order fails too.
std::string Json(const std::string& name, const std::string& description,
                 const std::string& library, const std::string& python, int port) {
  return "{\"name\":\"" + name + "\",\"description\":\"" + description + "\",\"library\":\"" +
         library + "\",\"python\":\"" + python +
         "\",\"app_file\":\"main.py\",\"requirements_file\":\"reqs.txt\",\"port\":" +
         std::to_string(port) +
         ",\"cover_image\":\"app_cover.jpg\",\"exclude\":[\"*venv\",\"venv*\",\".git\"]}";
}

// A file that is missing or cannot be opened reads as an empty string, so a test that needs the
// file itself must check for content or use Listing.
std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names only, without descending into subfolders. Being a set, it can be compared whole, which
// catches files left over as well as files missing.
std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(Utf8FromPath(entry.path().filename()));
  return names;
}

/// Checks the PNG signature, a 266 by 266 RGBA header and the closing chunk.
void ExpectPlaceholderPng(const std::string& png) {
  // 33 bytes are the signature (8) and the whole IHDR chunk: length (4), type (4), data (13) and
  // checksum (4). The fixed offsets below rely on this check.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads four bytes, highest first: 00 00 01 0A becomes 1 * 256 + 10 = 266. The cast to unsigned
  // char keeps bytes above 0x7f from being sign-extended into the higher bits.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // The IHDR data begins at 16, after the signature, the chunk length and the type. Width comes
  // first, then height at 20, the bit depth at 24 and the colour type at 25.
  EXPECT_EQ(be32(16), 266u);
  EXPECT_EQ(be32(20), 266u);
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
  EXPECT_TRUE(png.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
}

/// A TCP relay on a loopback port to `target_port` that keeps what clients send; it can stand
/// in for the platform and answer every request itself.
class RecordingRelay {
 public:
  explicit RecordingRelay(unsigned target_port)
      : target_(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(target_port)) {
    // The port is chosen by the system, so it is read back from the acceptor. The first accept
    // must be pending before the thread starts, because run() returns at once when there is no
    // work.
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingRelay() {
    // After the join no handler runs any more. Handlers still pending, and the links they hold,
    // are released when the io_context is destroyed.
    io_.stop();
    thread_.join();
  }

  // Takes effect for connections accepted from now on. Each connection copies the answer when it
  // is accepted, so one already being relayed goes on as it was.
  void AnswerEveryRequestWith(std::string response) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/query"; }

  /// The bodies of the GraphQL requests received so far, parsed.
  std::vector<nlohmann::json> Bodies() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> bodies;
    // One stream can hold several requests of a kept-alive connection, so it is walked by header
    // end and content length. With headers ending at 100 and a length of 50, the body starts at
    // 104 and the next request at 154. A body still arriving is cut short and parses to a
    // discarded value instead of throwing.
    for (const std::string& stream : streams_) {
      std::size_t at = 0;
      while (true) {
        std::size_t end = stream.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        std::size_t length = ContentLength(stream.substr(at, end - at));
        std::string body = stream.substr(end + 4, length);
        at = end + 4 + length;
        if (!body.empty()) bodies.push_back(nlohmann::json::parse(body, nullptr, false));
      }
    }
    return bodies;
  }

  /// The manifest texts of the registrations received so far.
  std::vector<std::string> Registrations() const {
    std::vector<std::string> manifests;
    for (const auto& body : Bodies()) {
      // The type check has to come first: value() throws on anything but an object, and a
      // discarded body is not one.
      if (body.is_object() && body.value("query", "").find("toolCreate") != std::string::npos) {
        manifests.push_back(body["variables"]["manifest"].get<std::string>());
      }
    }
    return manifests;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Buffer = std::array<char, 16384>;

  // One client's connection and, when relayed, the platform's.
  struct Link {
    // The server socket takes its executor from the client member, not from the parameter, which
    // has been moved from by then. This needs the client to be declared first.
    explicit Link(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
    tcp::socket client;
    tcp::socket server;
    Buffer up{}, down{};
    std::string request;  // when answered here
    std::size_t index = 0;
    // May run more than once for a link: closing the sockets makes the other direction's pending
    // operation fail, and its handler calls this again. Errors are ignored for that reason.
    void Close() {
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  // Takes a copy in order to lower-case it, as header names are case-insensitive. For
  // "Content-Length: 42" the 15 characters of the name and colon are skipped, and stoul passes
  // over the space and gives 42. Without the header the length is 0.
  static std::size_t ContentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto h = head.find("content-length:");
    return h == std::string::npos ? 0 : std::stoul(head.substr(h + 15));
  }

  // Accepts one connection, sets it up and then queues the next accept. An accept error ends the
  // chain, and no further clients are served.
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket client) {
      if (error) return;
      auto link = std::make_shared<Link>(std::move(client));
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mutex_);
        // The link remembers a position rather than a reference, because the vector may move its
        // strings when later connections are added.
        link->index = streams_.size();
        streams_.emplace_back();
        answer = answer_;
      }
      // With an answer set, the platform is never contacted. Otherwise the connection to it is
      // made here, and if that is refused nothing holds the link any longer, so the client's
      // socket is closed on leaving the handler.
      if (answer) {
        ReadRequest(link, *answer);
      } else if (boost::system::error_code refused;
                 link->server.connect(target_, refused), !refused) {
        // The two directions run independently, and only what the client sends is recorded.
        Pump(link, link->client, link->server, link->up, true);
        Pump(link, link->server, link->client, link->down, false);
      }
      Accept();
    });
  }

  // Copies `from` to `to` until either side ends, keeping what the client sent.
  void Pump(const std::shared_ptr<Link>& link, tcp::socket& from, tcp::socket& to, Buffer& buffer,
            bool record) {
    // The sockets and the buffer are references into the link, so each handler captures the link
    // to keep them alive until it has run.
    from.async_read_some(
        boost::asio::buffer(buffer),
        [this, link, &from, &to, &buffer, record](boost::system::error_code error, std::size_t n) {
          if (error) return link->Close();
          // Recorded before it is passed on, so a request is already in the stream when the
          // platform's reply to it can reach the program.
          if (record) {
            std::lock_guard lock(mutex_);
            streams_[link->index].append(buffer.data(), n);
          }
          // async_write finishes only when all n bytes are out or an error occurs. The next read
          // starts after that, so the buffer is not overwritten while still being sent.
          boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                   [this, link, &from, &to, &buffer, record](
                                       boost::system::error_code error, std::size_t) {
                                     if (error) return link->Close();
                                     Pump(link, from, to, buffer, record);
                                   });
        });
  }

  // Reads one whole request, then answers it and closes.
  void ReadRequest(const std::shared_ptr<Link>& link, const std::string& answer) {
    // Calls itself again after each read until the request is complete. With headers ending at 100
    // and a content length of 50, that takes 154 bytes. Only then is it recorded, so an unfinished
    // request leaves an empty stream.
    if (auto end = link->request.find("\r\n\r\n");
        end != std::string::npos &&
        link->request.size() >= end + 4 + ContentLength(link->request.substr(0, end))) {
      {
        std::lock_guard lock(mutex_);
        streams_[link->index] = link->request;
      }
      // Shared with the completion handler, because the buffer passed to async_write does not own
      // the text and this function returns before the write is done.
      auto text = std::make_shared<std::string>(answer);
      boost::asio::async_write(
          link->client, boost::asio::buffer(*text),
          [link, text](boost::system::error_code, std::size_t) { link->Close(); });
      return;
    }
    link->client.async_read_some(
        boost::asio::buffer(link->up),
        [this, link, answer](boost::system::error_code error, std::size_t n) {
          if (error) return link->Close();
          link->request.append(link->up.data(), n);
          ReadRequest(link, answer);
        });
  }

  boost::asio::io_context io_;
  tcp::endpoint target_;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  unsigned port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> answer_;  // guarded by `mutex_`
  std::vector<std::string> streams_;   // guarded by `mutex_`
};

class InitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform has to be started first, since the relay needs its port.
    ASSERT_TRUE(platform_.Start().has_value());
    relay_ = std::make_unique<RecordingRelay>(platform_.Port());
    token_ = idp_.AccessToken({{"sub", "ada"}});
  }
  // Stops the relay's thread while the platform it connects to still exists.
  void TearDown() override { relay_.reset(); }

  fs::path Fresh(const std::string& name) { return root_.Mkdir(name); }

  // Runs init in the given folder, with its API requests going through the relay. PATH is replaced
  // as a whole: by default it is the stub's folder, whose 3.12.7 appears as "3.12" in the expected
  // manifests, and a test can name another folder instead.
  ProcessResult Init(const fs::path& folder, std::vector<std::string> args,
                     const std::string& stdin_text = "", const std::string& path = "") {
    args.insert(args.begin(), "init");
    ProcessOptions options;
    options.stdin_text = stdin_text;
    options.working_directory = Utf8FromPath(folder);
    options.extra_env = {{"QUORVANE_AUTH_URL", idp_.base_url()},
                         {"QUORVANE_API_URL", relay_->URL()},
                         {"QUORVANE_WS_URL", platform_.WsURL()},
                         {"QUORVANE_TOKEN", token_},
                         {"PATH", path.empty() ? std::string(QV_PYTHON_STUB_DIR) : path}};
    return RunProcess(QV_BINARY, args, options);
  }

  // Asks the platform directly and not through the relay, so the lookup does not show up among the
  // recorded requests. A failed query counts as not registered.
  std::optional<platform::App> Registered(const std::string& id) const {
    platform::GraphQLClient client(platform_.HttpURL(),
                                   platform::HttpOptions{.bearer_token = token_});
    auto app = platform::Query(id, client);
    if (!app) return std::nullopt;
    return *app;
  }

  std::size_t ToolCount() const { return platform_.StateJson()["tools"].size(); }

  fake_idp::FakeIdp idp_;
  FakePlatform platform_;
  std::unique_ptr<RecordingRelay> relay_;
  std::string token_;
  testing::TempDir root_;
};

TEST_F(InitEndToEnd, AllFiveOptionsForEachLibrary) {
  struct Case {
    std::string key;
    bool short_flags;
    int port;
    std::string requirements;
    std::string main_file;
  };
  // Port and requirements are not passed to init but are expected to follow from the library:
  // plotly, for example, gives 8050 and two packages. Only quorvane gets a starter program, the
  // others an empty main file. Both long and short flags are covered.
  const Case cases[] = {
      {"streamlit", false, 80, "streamlit\n", ""},
      {"plotly", true, 8050, "dash\ngunicorn\n", ""},
      {"marimo", true, 8000, "marimo\n", ""},
      {"quorvane", false, 7001, "quorvane\n", kStarter},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    fs::path folder = Fresh(c.key);
    std::string name = "App " + c.key;
    ProcessResult r =
        c.short_flags
            ? Init(folder, {"-n", name, "-d", "Counts things", "-t", c.key, "-f", "main.py", "-r",
                            "reqs.txt"})
            : Init(folder, {"--name", name, "--description", "Counts things", "--app-library",
                            c.key, "--app-file", "main.py", "--requirements-file", "reqs.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // The id cannot be known beforehand, so it is taken from the file and then has to agree with
    // the printed text and with the platform.
    std::string id = Read(folder / ".tool_id.txt");
    ASSERT_FALSE(id.empty());
    ids.insert(id);
    EXPECT_EQ(r.out, kWelcome + Success(id));
    auto app = Registered(id);
    ASSERT_TRUE(app.has_value()) << "app " << id << " is not on the platform";
    EXPECT_EQ(app->name, name);
    EXPECT_EQ(app->description, "Counts things");
    ASSERT_FALSE(relay_->Registrations().empty());
    // The relay is shared by all cases and its record grows, so this case's registration is the
    // last one.
    EXPECT_EQ(relay_->Registrations().back(), Json(name, "Counts things", c.key, "3.12", c.port));

    EXPECT_EQ(Listing(folder),
              (std::set<std::string>{".tool_id.txt", ".gitignore", "main.py", "reqs.txt",
                                     "app_cover.jpg", "quorvane.toml"}));
    EXPECT_EQ(Read(folder / ".gitignore"), "# added by quorvane init\n.tool_id.txt");
    EXPECT_EQ(Read(folder / "main.py"), c.main_file);
    EXPECT_EQ(Read(folder / "reqs.txt"), c.requirements);
    EXPECT_EQ(Read(folder / "quorvane.toml"), Toml(name, "Counts things", c.key, "3.12", c.port));
    ExpectPlaceholderPng(Read(folder / "app_cover.jpg"));
  }
  EXPECT_EQ(ids.size(), 4u);  // each init registered an app of its own
  EXPECT_EQ(relay_->Registrations().size(), 4u);
  EXPECT_EQ(ToolCount(), 4u);
  EXPECT_EQ(kStarter.size(), 208u);
}

TEST_F(InitEndToEnd, OnlyTheDescriptionMissingAsksNothing) {
  fs::path folder = Fresh("p");
  ProcessResult r = Init(folder, {"-n", "Quiet", "-t", "plotly", "-f", "main.py", "-r", "reqs.txt"},
                         "this line must not be read\n");
  EXPECT_EQ(r.status, 0);
  std::string id = Read(folder / ".tool_id.txt");
  // The whole output is the success text: neither the welcome nor a question appears, although
  // input was waiting.
  EXPECT_EQ(r.out, Success(id));
  EXPECT_EQ(relay_->Registrations(),
            std::vector<std::string>{Json("Quiet", "", "plotly", "3.12", 8050)});
  auto app = Registered(id);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->name, "Quiet");
  EXPECT_EQ(Read(folder / "quorvane.toml"), Toml("Quiet", "", "plotly", "3.12", 8050));
}

TEST_F(InitEndToEnd, MissingNameIsReadFromStandardInput) {
  fs::path folder = Fresh("p");
  // The empty first answer is refused and the question asked again.
  ProcessResult r = Init(folder, {"-d", "Typed", "-t", "marimo", "-f", "main.py", "-r", "reqs.txt"},
                         "\nTyped Name\n");
  EXPECT_EQ(r.status, 0);
  std::string id = Read(folder / ".tool_id.txt");
  EXPECT_TRUE(r.out.starts_with(kWelcome)) << r.out;
  EXPECT_TRUE(r.out.ends_with(Success(id))) << r.out;
  // Each search starts at the previous match, so the prompt, the refusal and the repeated prompt
  // must come in this order. The typed name is expected after the second prompt.
  std::size_t at = 0;
  for (const char* expected :
       {"? Name your app: \n", "✗ Value is required\n", "? Name your app: Typed Name\n"}) {
    std::size_t found = r.out.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << r.out;
    at = found;
  }
  EXPECT_EQ(r.out.find("Provide"), std::string::npos) << r.out;
  EXPECT_EQ(relay_->Registrations(),
            std::vector<std::string>{Json("Typed Name", "Typed", "marimo", "3.12", 8000)});
  auto app = Registered(id);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->name, "Typed Name");
  EXPECT_EQ(Read(folder / "quorvane.toml"), Toml("Typed Name", "Typed", "marimo", "3.12", 8000));
}

TEST_F(InitEndToEnd, InitialisedFolderIsRefusedAndNothingRegistered) {
  fs::path folder = Fresh("p");
  Write(folder / ".tool_id.txt", "old-id");
  ProcessResult r = Init(
      folder, {"-n", "Again", "-d", "x", "-t", "streamlit", "-f", "main.py", "-r", "reqs.txt"});
  // The refusal also exits with 0, so only the output, the folder and the platform can tell it
  // from a successful run.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "project is already initialized in this folder, please go to another folder and use "
            "this command.\n");
  EXPECT_EQ(Listing(folder), std::set<std::string>{".tool_id.txt"});
  EXPECT_EQ(Read(folder / ".tool_id.txt"), "old-id");
  EXPECT_TRUE(relay_->Registrations().empty());
  EXPECT_EQ(ToolCount(), 0u);
}

TEST_F(InitEndToEnd, WithoutPythonOnThePathTheVersionDefaultsTo311) {
  fs::path folder = Fresh("p");
  // With an empty folder as the whole PATH, no interpreter can be found there, not even the stub.
  fs::path empty = Fresh("empty-bin");
  ProcessResult r =
      Init(folder, {"-n", "Snake", "-d", "d", "-t", "quorvane", "-f", "main.py", "-r", "reqs.txt"},
           "", Utf8FromPath(empty));
  EXPECT_EQ(r.status, 0);
  std::string id = Read(folder / ".tool_id.txt");
  EXPECT_EQ(r.out, "could not detect Python\nDefaulting to Python 3.11\n" + kWelcome + Success(id));
  EXPECT_EQ(relay_->Registrations(),
            std::vector<std::string>{Json("Snake", "d", "quorvane", "3.11", 7001)});
  EXPECT_EQ(Read(folder / "quorvane.toml"), Toml("Snake", "d", "quorvane", "3.11", 7001));
  EXPECT_EQ(Read(folder / "main.py"), kStarter);
}

TEST_F(InitEndToEnd, FailedRegistrationWritesNothing) {
  // The fake platform accepts every registration, so its refusal is played by the relay.
  const std::string refusal =
      "{\"data\":null,\"errors\":[{\"message\":\"quota of apps reached\"}]}";
  // The refusal comes with HTTP status 200, so the program has to find it in the errors of the
  // GraphQL body. The content length is computed from the text so that the two stay in step.
  relay_->AnswerEveryRequestWith(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal);
  fs::path refused = Fresh("refused");
  ProcessResult r = Init(
      refused, {"-n", "Late", "-d", "d", "-t", "streamlit", "-f", "main.py", "-r", "reqs.txt"});
  EXPECT_EQ(r.status, 0);
  const std::string failure = kWelcome + "error creating app in the database.\n error: ";
  EXPECT_TRUE(r.out.starts_with(failure)) << r.out;
  EXPECT_TRUE(r.out.ends_with("quota of apps reached)")) << r.out;
  // The request did go out complete, so the empty folder below results from the answer and not
  // from an earlier stop.
  EXPECT_EQ(relay_->Registrations(),
            std::vector<std::string>{Json("Late", "d", "streamlit", "3.12", 80)});
  EXPECT_TRUE(Listing(refused).empty());

  // A platform that is gone: the connection error takes the same path.
  fs::path unreachable = Fresh("unreachable");
  relay_.reset();
  platform_.Close();
  // The new relay has no prepared answer and an empty record. It tries to reach the platform and,
  // when that is refused, drops the client without a reply.
  relay_ = std::make_unique<RecordingRelay>(platform_.Port());
  r = Init(unreachable,
           {"-n", "Late", "-d", "d", "-t", "streamlit", "-f", "main.py", "-r", "reqs.txt"});
  EXPECT_EQ(r.status, 0);
  // The wording of a connection error varies between systems, so only the text around it is fixed.
  // The size check then demands at least one character between the opening text and the closing
  // parenthesis.
  EXPECT_TRUE(r.out.starts_with(failure)) << r.out;
  EXPECT_TRUE(r.out.ends_with(")")) << r.out;
  EXPECT_GT(r.out.size(), failure.size() + 1) << "the error's text is missing";
  EXPECT_TRUE(Listing(unreachable).empty());
  EXPECT_EQ(ToolCount(), 0u);
}

}  // namespace
}  // namespace qv
