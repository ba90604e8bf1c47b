name 'tools'
version '0.2.0'
