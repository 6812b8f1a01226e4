/* The start-cost floors the command line's figures are read against
 * (bench/cli_bench.sh): a program that does nothing, built twice, once
 * static and once linked to libcurl as the client is, so that the loading of
 * libcurl and the libraries it needs is measured on its own. */
#ifdef ZV_WITH_CURL
#include <curl/curl.h>
#endif

int main(void) {
#ifdef ZV_WITH_CURL
  /* Keeps the library needed by the program (as-needed links drop it otherwise). */
  return curl_version() == 0;
#else
  return 0;
#endif
}
