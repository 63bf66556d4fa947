// The settings that say how `kubectl` reaches a cluster, as a Kubernetes
// project's source description keeps them: the kubeconfig file in `root`,
// the context in `username`, the kubectl program in `host`. This file checks
// them without running anything; the requests themselves come with the
// capture.
#pragma once

#include "wick_core/source/config.hpp"

namespace wick_core::kubernetes {

// Checks, in this order: the kubeconfig is an absolute path of an existing
// regular file (a link to one counts); the context holds a character that is
// not white space and no control character (below U+0020, U+007F to U+009F);
// a given kubectl path is absolute and names an existing regular file (an
// empty one is looked up when a request runs). Throws the first rule's
// message, one text holding both languages. Nothing is run or read.
void validate(const source::SourceConfig& config);

}  // namespace wick_core::kubernetes
