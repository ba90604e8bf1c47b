package %w(curl jq)
