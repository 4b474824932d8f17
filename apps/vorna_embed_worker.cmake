# vorna-embed-worker: the embedding worker child that the sentence-embedding
# provider starts with the model name and the device as its arguments.
add_executable(vorna-embed-worker ${CMAKE_CURRENT_LIST_DIR}/vorna_embed_worker_main.cc)
target_compile_options(vorna-embed-worker PRIVATE -Wall -Wextra -Werror)
target_link_libraries(vorna-embed-worker PRIVATE vorna_embeddings_model)

# The provider looks for the worker next to the running executable first;
# programs in a build tree (the tests) find it in that build tree, by its
# place from the tree's top.
vorna_built_program_paths(vorna_embeddings VORNA_WORKER_IN_BUILD_TREE=vorna-embed-worker)

if(VORNA_BUILD_TESTS AND TARGET vorna_embeddings_test)
  # A stand-in worker for the provider's tests: speaks the worker protocol
  # with made-up vectors and fails on purpose in the ways a test asks for.
  add_executable(vorna-fake-embed-worker
    ${PROJECT_SOURCE_DIR}/src/vorna/embeddings/testdata/fake_embed_worker.cc)
  target_compile_options(vorna-fake-embed-worker PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(vorna-fake-embed-worker PRIVATE vorna_embeddings vorna_base)
  add_dependencies(vorna_embeddings_test vorna-fake-embed-worker vorna-embed-worker)
  vorna_built_program_paths(vorna_embeddings_test VORNA_FAKE_EMBED_WORKER=vorna-fake-embed-worker
                            VORNA_EMBED_WORKER_PROGRAM=vorna-embed-worker)
endif()
