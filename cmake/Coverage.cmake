# `make coverage`: the module's host build, both variants, instrumented for
# gcov without optimisation, so that lines and branches map onto the source.
if(SECPEI_COVERAGE)
  foreach(t scp_module_host scp_module_host_san)
    target_compile_options(${t} PRIVATE --coverage -O0)
    target_link_options(${t} INTERFACE --coverage)
  endforeach()
endif()
