# A policy for the web tier: three cookbooks from this folder, resolved and locked by
# `zarn policy install`.
name 'web'

run_list 'base', 'web::default'
named_run_list :deploy, 'web::deploy'

default_source :vendry

cookbook 'web', path: 'cookbooks/web'
cookbook 'base', path: 'cookbooks/base'
cookbook 'tools', path: 'cookbooks/tools'

default['web']['port'] = 8080
default['web']['workers'] = %w(a b c).size * 2
override['base']['motd'] = "Managed by zarn"
