// The framework-interface server in its least form: it is never started, so
// its shutdown has nothing to stop.
#include "adaptation/zml-if/server/zml_if_server.h"

int ZML_IF_ServerShutdown() { return 1; }
