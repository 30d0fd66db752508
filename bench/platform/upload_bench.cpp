// upload_bench FILE ENDPOINT APP_ID
//
// Uploads FILE once with the platform client's build push (the streamed multipart request)
// and prints "seconds=<wall time> peak_rss_kib=<peak resident memory>". The script beside it
// runs this against the fake platform together with curl sending the same request.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>

#include "platform/operations.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: upload_bench FILE ENDPOINT APP_ID\n";
    return 2;
  }
  auto file = qv::platform::File::Open(argv[1], O_RDONLY);
  if (!file) {
    std::cerr << file.error().Message() << "\n";
    return 1;
  }
  qv::platform::GraphQLClient client(argv[2], qv::platform::HttpOptions{});
  auto start = std::chrono::steady_clock::now();
  auto build = qv::platform::Push(*file, argv[3], client);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!build) {
    std::cerr << build.error().Message() << "\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "seconds=" << elapsed.count() << " peak_rss_kib=" << usage.ru_maxrss << "\n";
  return 0;
}
