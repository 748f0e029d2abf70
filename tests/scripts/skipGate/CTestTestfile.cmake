# A build folder written by hand for the test of scripts/run-tests: one test that passes, one
# that GoogleTest skipped, with its reason, and one that fails, declared as
# gtest_discover_tests declares them. Nothing to build.
add_test([=[Gate.Passes]=] /bin/sh -c "echo '[       OK ] Gate.Passes (0 ms)'")
set_tests_properties([=[Gate.Passes]=] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
add_test([=[Gate.Skips]=] /bin/sh -c "printf '%s\\n' '[ RUN      ] Gate.Skips' 'gate.cpp:7: Skipped' 'no such device here' '[  SKIPPED ] Gate.Skips (0 ms)'")
set_tests_properties([=[Gate.Skips]=] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
add_test([=[Gate.Fails]=] /bin/sh -c "printf '%s\\n' '[ RUN      ] Gate.Fails' 'gate.cpp:9: Failure' '[  FAILED  ] Gate.Fails (0 ms)'; exit 1")
set_tests_properties([=[Gate.Fails]=] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
# A test executable run whole, as kt_test declares it: no skip mark, so its one skip is read
# from its output.
add_test([=[gateTest]=] /bin/sh -c "printf '%s\\n' '[ RUN      ] Gate.Passes' '[       OK ] Gate.Passes (0 ms)' '[ RUN      ] Gate.SkipsInTheWholeRun' 'gate.cpp:12: Skipped' 'left behind by another test' '' '[  SKIPPED ] Gate.SkipsInTheWholeRun (0 ms)' '[  PASSED  ] 1 test.' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Gate.SkipsInTheWholeRun'")
