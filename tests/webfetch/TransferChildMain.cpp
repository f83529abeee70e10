// The child process of a web transfer, as the proxy program is with --kv-web-transfer.
#include "kvrclnt/WebFetch.h"

int main() { return kv::WebFetch::RunTransferChild(); }
