/*
 * What the test host wants of the wider library that the peer does not
 * build: the address-to-text call it uses in a debug line.
 */
#include <stdio.h>

#include "lib/bluetooth.h"

int ba2str(const bdaddr_t *ba, char *str)
{
	const uint8_t *b = ba->b; /* least significant byte first */
	return sprintf(str, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", b[5], b[4], b[3], b[2], b[1], b[0]);
}
