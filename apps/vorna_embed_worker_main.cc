/*
 * Passes the command line on unchanged and exits with the worker's status.
 */
#include "vorna/embeddings/embed_worker.h"

int main(int argc, char** argv) { return vorna::embeddings::run_embed_worker(argc, argv); }
