// The zmld daemon.
#include "main/ksv_main.h"

int main(int argc, char** argv) { return ksv_main(argc, argv); }
