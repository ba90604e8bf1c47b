list(APPEND ZARN_CMD_DEPS cli_config cli_client cli_components cli_jsoneditor platform_fsutil)
# node and search
list(APPEND ZARN_CMD_DEPS cli_nodeedit platform_tabwriter zarn_api)
list(APPEND ZARN_CMD_DEPS cli_cookbook zarn_api)  # cookbook
# The cookbook end-to-end test starts the local server in-process too.
cmake_language(DEFER CALL cmake_language EVAL CODE
  "if(TARGET apps_zarn_e2e_test)\n target_link_libraries(apps_zarn_e2e_test PRIVATE testing zarn_api_internal_signing)\nendif()")
list(APPEND ZARN_CMD_DEPS cli_policyfile)  # policy
list(APPEND ZARN_CMD_DEPS cli_vendry cli_vendry_explore)  # vendry
# The policy and vendry end-to-end tests run the local community site in-process.
cmake_language(DEFER CALL cmake_language EVAL CODE
  "if(TARGET apps_zarn_e2e_test)\n target_link_libraries(apps_zarn_e2e_test PRIVATE vendry_site)\nendif()")
list(APPEND ZARN_CMD_DEPS cli_setup platform_net zarn_vendry_api)  # config
list(APPEND ZARN_CMD_DEPS cli_explore)  # explore
list(APPEND ZARN_CMD_DEPS cli_remote)  # node ssh, node bootstrap
