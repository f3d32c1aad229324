// The framework-interface server: its shutdown.
#pragma once

// When the server runs, stops it (select loop woken, thread joined, tunnel
// stopped) and returns 0; returns 1 when the server never started.
int ZML_IF_ServerShutdown();
