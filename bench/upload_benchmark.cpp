// Upload throughput of the support-case submission over loopback TLS, beside
// the curl tool streaming the same file to the same stand-in
// (`curl -T file -X POST`), and the process's peak memory after each
// package size: it must stay flat, as the package is streamed. Run from a
// Release build; the stand-in (Python) limits both sides alike.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/unicode.h"
#include "submission/submission.h"
#include "testing/service_standin.h"

namespace {

using vrl::testing::ServiceStandIn;

struct Setup {
  Setup() {
    service = std::make_unique<ServiceStandIn>();
    service->script("/V1/MD", {200, std::string("\x12\x05\x08\x02\x12\x01\x01", 7)});
    std::ofstream(dir.native("Support.ini"))
        << "[Services]\nSupportCaseService=127.0.0.1:" << service->https_port()
        << "\nCaFile=" << service->ca_file() << "\n";
    vrl::platform::set_services_settings_file(dir.path("Support.ini"));
  }
  std::string package(std::int64_t mib) {
    const std::string path = dir.native("package-" + std::to_string(mib) + ".zip");
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(mib) << 20);
    return path;
  }
  vrl::testing::TempFolder dir;
  vrl::testing::ScopedEnv tmpdir{"TMPDIR", dir.native()};
  std::unique_ptr<ServiceStandIn> service;
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void Ours(benchmark::State& state) {
  const std::string package = setup().package(state.range(0));
  for (auto _ : state) {
    vrl::submit_support_package(vrl::unicode::utf8_to_wide(package), L"a@b.example", nullptr);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(Ours)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlTool(benchmark::State& state) {
  Setup& s = setup();
  const std::string package = s.package(state.range(0));
  const std::string command =
      "curl -sS -o /dev/null --cacert '" + s.service->ca_file() + "' -T '" + package +
      "' -X POST https://127.0.0.1:" + std::to_string(s.service->https_port()) + "/V1/PD/01";
  for (auto _ : state) {
    if (vrl::testing::run_child(command).status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(CurlTool)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
