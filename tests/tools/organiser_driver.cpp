// Headless driver of one organiser run, for tests, benchmarks and checks.
//
//   organiser_driver SOURCE DESTINATION
//
// Prints one JSON object per line on standard output: {"progress": N, "text": "..."}
// for each report, then {"not_copied": N} when N items were not copied, then
// {"result": [zips, arquivos, danificados]}; on a failure
// {"error": "message"} and exit code 1. Every line is flushed at once, so that a
// reader sees the reports while the run goes on.

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "backup.h"

namespace {

void emit(const nlohmann::ordered_json &line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: organiser_driver SOURCE DESTINATION\n", stderr);
        return 2;
    }
    const QString origem = QString::fromLocal8Bit(argv[1]);
    const QString destino = QString::fromLocal8Bit(argv[2]);
    const auto progress = [](int pct, const QString &text) {
        emit({{"progress", pct}, {"text", text.toStdString()}});
    };
    try {
        const backup::RunResult r = backup::processar_backups(origem, destino, progress);
        if (!r.nao_copiados.empty()) {
            emit({{"not_copied", r.nao_copiados.size()}});
        }
        emit({{"result", {r.zips_processados, r.arquivos_processados, r.danificados}}});
        return 0;
    } catch (const std::exception &e) {
        emit({{"error", std::string(e.what())}});
        return 1;
    }
}
