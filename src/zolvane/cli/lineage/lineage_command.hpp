// What the `lineage` command asks of the lineage package beyond its modules: the column edge kinds that --filter
// offers (kEdgeTypeNames) and the worker processes that start while the command reads the project
// (`lineage::with_early_workers`). The rest of the package's folders are its own.
#pragma once

#include "zolvane/cli/lineage/walk/edge_types.hpp"
#include "zolvane/cli/lineage/workers/parallel_lineage.hpp"
