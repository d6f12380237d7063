#pragma once

// The counts of an organiser run, with the number of items it could not copy, in a
// form that tests compare and print.

#include <ostream>

#include "backup.h"

namespace run_counts {

struct RunCounts {
    qint64 zips = 0;
    qint64 arquivos = 0;
    qint64 danificados = 0;
    qint64 nao_copiados = 0;
    bool operator==(const RunCounts &) const = default;
};

inline void PrintTo(const RunCounts &c, std::ostream *os) {
    *os << "(" << c.zips << ", " << c.arquivos << ", " << c.danificados << ", not copied " << c.nao_copiados
        << ")";
}

inline RunCounts countsOf(const backup::RunResult &r) {
    return {r.zips_processados, r.arquivos_processados, r.danificados, qint64(r.nao_copiados.size())};
}

}  // namespace run_counts
