# Portable helpers of the host session: starting helper programs and the session notices.
target_sources(agent_remote PRIVATE spawn.cpp notice.cpp)
agent_test(notice_test SOURCES notice_test.cpp spawn_test.cpp LIBS agent_remote_fakes)
