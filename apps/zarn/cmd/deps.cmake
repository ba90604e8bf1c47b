list(APPEND ZARN_CMD_DEPS cli_config cli_client cli_components cli_jsoneditor platform_fsutil)
# node and search
list(APPEND ZARN_CMD_DEPS cli_nodeedit platform_tabwriter zarn_api)
