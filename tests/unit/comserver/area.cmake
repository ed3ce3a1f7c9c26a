# The server skeleton on its own, with a server definition of the test's.
target_link_libraries(test_comserver PRIVATE com_server)
