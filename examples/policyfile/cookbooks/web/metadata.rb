# The version is computed, so only a Ruby evaluation can read it.
major, minor = 2, 4
name 'web'
version [major, minor, 0].join('.')
depends 'base', '~> 1.0'
depends 'tools'
