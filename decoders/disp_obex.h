// OBEX decoder extras.
#pragma once

// Forgets every connection-id to service pair the OBEX decoder learned from
// connect responses (the map otherwise lives for the process); for tests.
void RPC_DispObxResetMap();
