# Evaluates a Policyfile against the DSL below and writes what it declared as one JSON
# document. Arguments: the Policyfile, the output file, the library directory (semverse),
# the root that relative source paths expand against, and where the Policyfile's text is
# read from when that is not the Policyfile itself. Loaded without arguments, it only
# defines ZarnShim.run, which the engine calls later with them.
$LOAD_PATH.unshift(File.join(__dir__, 'rubylib'))
require 'semverse'
require 'json'
require 'set'

module ZarnPolicyfile
  # Filled in when the program is built.
  COMMUNITY_SITE_URL = '@ZARN_VENDRY_SITE_URL@'

  NAME_PATTERN = /\A[A-Za-z0-9._-]+\z/

  def self.string_key(key)
    key.is_a?(Symbol) ? key.to_s : key
  end

  def self.stringify_keys(hash)
    hash.each_with_object({}) { |(k, v), out| out[string_key(k)] = v }
  end

  # Plain data for the JSON writer: every hash becomes a Hash with string keys.
  def self.plain(value)
    case value
    when Hash then value.each_with_object({}) { |(k, v), out| out[string_key(k)] = plain(v) }
    when Array then value.map { |v| plain(v) }
    else value
    end
  end

  # An attribute tree: reading a missing key stores an empty subtree, so
  # default['a']['b'] = 1 builds nested objects. Symbol keys are kept as strings.
  class AttributeTree < Hash
    def initialize
      super() { |hash, key| hash.store(key, AttributeTree.new) }
    end

    def [](key)
      super(ZarnPolicyfile.string_key(key))
    end

    def []=(key, value)
      super(ZarnPolicyfile.string_key(key), value)
    end
    alias store []=

    def fetch(key, *rest, &block)
      super(ZarnPolicyfile.string_key(key), *rest, &block)
    end

    def key?(key)
      super(ZarnPolicyfile.string_key(key))
    end
    alias has_key? key?
    alias include? key?
    alias member? key?

    def delete(key, &block)
      super(ZarnPolicyfile.string_key(key), &block)
    end

    def dig(key, *rest)
      value = self[key]
      rest.empty? || value.nil? ? value : value.dig(*rest)
    end
  end

  class DSL
    def initialize(policyfile_root)
      @policyfile_root = policyfile_root
      @name = nil
      @run_list = []
      @named_run_lists = {}
      @default_sources = []
      @cookbooks = {}
      @included_policies = []
      @default_attributes = AttributeTree.new
      @override_attributes = AttributeTree.new
      @zarn_errors = []
    end

    def name(name = nil)
      @name = name unless name.nil?
      @name
    end

    def run_list(*items)
      items = items.flatten
      unless items.empty?
        validate_run_list(items)
        @run_list = items
      end
      @run_list
    end

    def named_run_list(name, *items)
      items = items.flatten
      unless items.empty?
        validate_run_list(items, name)
        @named_run_lists[name.to_s] = items
      end
      @named_run_lists[name.to_s]
    end

    def default_source(source_type = nil, source_argument = nil, &_block)
      return @default_sources if source_type.nil?

      case source_type
      when :community, :vendry
        @default_sources << { 'type' => 'community', 'uri' => source_argument || COMMUNITY_SITE_URL }
      when :delivery_vendry, :hulo_server, :artifactory
        if source_argument.nil?
          @zarn_errors << "You must specify the server's URI when using a default_source #{source_type.inspect}"
        else
          @default_sources << { 'type' => source_type.to_s, 'uri' => source_argument }
        end
      when :hulo_repo
        if source_argument.nil?
          @zarn_errors << 'You must specify the path to the hulo-repo when using a default_source :hulo_repo'
        else
          @default_sources << { 'type' => 'hulo_repo', 'path' => File.expand_path(source_argument, @policyfile_root) }
        end
      else
        @zarn_errors << "Invalid default_source type '#{source_type.inspect}'"
      end
      @default_sources
    end

    def cookbook(name, *version_and_source_opts)
      source_options = version_and_source_opts.last.is_a?(Hash) ? version_and_source_opts.pop : {}
      key = name.to_s
      if @cookbooks.key?(key)
        @zarn_errors << "Cookbook '#{name}' assigned to conflicting sources"
        return
      end
      constraint = Semverse::Constraint.new(version_and_source_opts.first || '>= 0.0.0').to_s
      @cookbooks[key] = {
        'version_constraint' => constraint,
        'source_options' => ZarnPolicyfile.stringify_keys(source_options),
      }
    end

    def include_policy(name, source_options = {})
      if @included_policies.any? { |policy| policy['name'] == name }
        @zarn_errors << "Included policy '#{name}' assigned conflicting locations or was already specified"
        return
      end
      @included_policies << { 'name' => name, 'source_options' => ZarnPolicyfile.stringify_keys(source_options) }
    end

    def default
      @default_attributes
    end

    def override
      @override_attributes
    end

    def zarn_evaluate(path, source = path)
      filename = path
      begin
        instance_eval(File.read(source), path, 1)
        @zarn_errors << 'Invalid run_list. run_list cannot be empty' if @run_list.empty?
      rescue SyntaxError => e
        @zarn_errors << "Invalid Ruby syntax in Policyfile '#{filename}':\n\n#{e.message}"
      rescue SystemExit, SignalException
        raise
      rescue Exception => e # report every failure of the user's code
        @zarn_errors << "Evaluation of policyfile '#{filename}' raised an exception\n  Exception: #{e.class.name} \"#{e}\"\n"
      end
    end

    def zarn_result
      {
        'name' => @name,
        'run_list' => @run_list,
        'named_run_lists' => @named_run_lists,
        'default_source' => @default_sources,
        'cookbooks' => @cookbooks,
        'included_policies' => @included_policies,
        'default_attributes' => ZarnPolicyfile.plain(@default_attributes),
        'override_attributes' => ZarnPolicyfile.plain(@override_attributes),
        'errors' => @zarn_errors,
      }
    end

    private

    def validate_run_list(items, run_list_name = nil)
      items.each do |item|
        item = item.to_s
        run_list_desc = run_list_name ? "Named Run List '#{run_list_name}' Item '#{item}'" : "Run List Item '#{item}'"
        name = item
        if (whole = /\A(?:recipe|role)\[(.*)\]\z/m.match(name))
          name = whole[1]
        end
        at = name.index('@')
        name = name[0, at] if at
        cookbook, separator, recipe = name.partition('::')
        unless NAME_PATTERN.match?(cookbook)
          message = +"#{run_list_desc} has invalid cookbook name '#{cookbook}'.\n" \
                     'Cookbook names can only contain alphanumerics, hyphens, and underscores.'
          message << "\nDid you mean '#{item.sub(':', '::')}'?" if /[^:]:[^:]/.match?(cookbook)
          @zarn_errors << message
        end
        if !separator.empty? && !NAME_PATTERN.match?(recipe)
          @zarn_errors << "#{run_list_desc} has invalid recipe name '#{recipe}'.\n" \
                          'Recipe names can only contain alphanumerics, hyphens, and underscores.'
        end
      end
    end
  end
end

module ZarnShim
  def self.run(policyfile_path, output_path, _lib_dir = nil, policyfile_root = nil, source_path = policyfile_path)
    dsl = ZarnPolicyfile::DSL.new(policyfile_root || '/zarn/policyfile')
    dsl.zarn_evaluate(policyfile_path, source_path)
    File.write(output_path, JSON.generate(dsl.zarn_result))
  end
end

ZarnShim.run(*ARGV) unless ARGV.empty?
