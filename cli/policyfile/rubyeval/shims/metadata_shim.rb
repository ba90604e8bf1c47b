# Evaluates a cookbook's metadata.rb and writes its name, version and dependencies as one
# JSON document. Arguments: the metadata file, the output file, the library directory
# (semverse); a fourth argument is accepted and unused; a fifth says where the text is read
# from when that is not the file itself. Loaded without arguments, it only
# defines ZarnShim.run, which the engine calls later with them.
$LOAD_PATH.unshift(File.join(__dir__, 'rubylib'))
require 'semverse'
require 'json'
require 'set'

module ZarnMetadata
  class DSL
    def initialize
      @name = nil
      @version = nil
      @dependencies = {}
      @zarn_errors = []
    end

    def name(arg = nil)
      @name = arg.to_s unless arg.nil?
      @name
    end

    def version(arg = nil)
      @version = arg.to_s unless arg.nil?
      @version
    end

    # The first declaration of a cookbook fixes its place; a later one replaces its constraint.
    def depends(cookbook, *version_args)
      constraint = version_args.empty? ? '>= 0.0.0' : version_args.join(', ')
      @dependencies[cookbook.to_s] = Semverse::Constraint.new(constraint).to_s
    rescue StandardError => e
      @zarn_errors << "invalid dependency '#{cookbook}': #{e.message}"
    end

    # Everything else metadata.rb may say is accepted and ignored.
    def method_missing(_name, *_args, &_block)
      nil
    end

    def zarn_evaluate(path, source = path)
      instance_eval(File.read(source), path, 1)
    rescue SyntaxError, StandardError => e
      @zarn_errors << "#{e.class}: #{e.message}"
    end

    def zarn_result
      {
        'name' => @name,
        'version' => @version,
        'dependencies' => @dependencies.to_a,
        'errors' => @zarn_errors,
      }
    end
  end
end

module ZarnShim
  def self.run(metadata_path, output_path, _lib_dir = nil, _root = nil, source_path = metadata_path)
    dsl = ZarnMetadata::DSL.new
    dsl.zarn_evaluate(metadata_path, source_path)
    File.write(output_path, JSON.generate(dsl.zarn_result))
  end
end

ZarnShim.run(*ARGV) unless ARGV.empty?
