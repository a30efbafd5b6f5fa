// Generated from service/supabase/migrations by service/server (npm run types); do not edit.
// What the signed-in role of the page may read, insert, update and call in schema public.

export type Json = string | number | boolean | null | { [key: string]: Json | undefined } | Json[];

export type Database = {
  public: {
    Tables: {
      chart_edits: {
        Row: {
          song_id: string;
          chart: Json;
          version: number;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      chart_versions: {
        Row: {
          song_id: string;
          version: number;
          chart: Json;
          created_by: string | null;
          created_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      group_invites: {
        Row: {
          group_id: string;
          token: string;
          created_by: string;
          created_at: string;
          expires_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      group_members: {
        Row: {
          group_id: string;
          user_id: string;
          joined_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      groups: {
        Row: {
          id: string;
          name: string;
          owner_id: string;
          created_at: string;
        };
        Insert: {
          id?: string;
          name: string;
          owner_id?: string;
        };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      jobs: {
        Row: {
          id: string;
          group_id: string;
          song_id: string | null;
          session_id: string | null;
          status: 'queued' | 'running' | 'failed';
          progress: number;
          error_message: string | null;
          created_at: string;
          kind: 'song' | 'mix';
          settings: Json;
          started_at: string | null;
          updated_at: string;
          lease: string | null;
          lease_seconds: number | null;
          lease_until: string | null;
          error_code: string | null;
          queue_order: number;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      mixes: {
        Row: {
          id: string;
          group_id: string;
          session_id: string;
          title: string;
          artist: string;
          duration_ms: number;
          wav_path: string;
          mp3_path: string;
          created_at: string;
          credits: Json;
          voices: Json | null;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      session_charts: {
        Row: {
          session_id: string;
          chart: Json;
          source_version: number;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      session_players: {
        Row: {
          session_id: string;
          group_id: string;
          user_id: string;
          part: string;
          display_name: string;
          ready: boolean;
          finished: boolean;
          reveal_ready: boolean;
          latency_ms: number | null;
          joined_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      sessions: {
        Row: {
          id: string;
          group_id: string;
          song_id: string;
          host_id: string | null;
          title: string;
          artist: string;
          player_count: number;
          status: 'lobby' | 'recording' | 'mixing' | 'done' | 'cancelled';
          assignment_version: number;
          mix_job_id: string | null;
          reveal_at: string | null;
          created_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      songs: {
        Row: {
          id: string;
          group_id: string;
          title: string;
          artist: string;
          duration_ms: number | null;
          status: 'uploaded' | 'processing' | 'ready' | 'failed';
          upload_complete: boolean;
          uploaded_by: string | null;
          original_path: string;
          error_message: string | null;
          chart_path: string | null;
          chart_version: number | null;
          instrumental_path: string | null;
          vocals_path: string | null;
          created_at: string;
          digest: string;
          extension: 'mp3' | 'wav' | 'flac' | 'm4a';
          size_bytes: number;
          language: string;
          error_code: string | null;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
      takes: {
        Row: {
          id: string;
          group_id: string;
          session_id: string;
          user_id: string;
          line_id: string;
          storage_path: string;
          selected: boolean;
          upload_complete: boolean;
          attempt: number;
          samples: number;
          start_sample: number;
          latency_samples: number;
          size_bytes: number;
          created_at: string;
        };
        Insert: { [_ in never]: never };
        Update: { [_ in never]: never };
        Relationships: [];
      };
    };
    Views: { [_ in never]: never };
    Functions: {
      assign_session_part: {
        Args: {
          p_session: string;
          p_user: string;
          p_part: string;
        };
        Returns: undefined;
      };
      cancel_session: {
        Args: {
          p_session: string;
        };
        Returns: undefined;
      };
      cancel_song_upload: {
        Args: {
          p_song: string;
        };
        Returns: undefined;
      };
      complete_song_upload: {
        Args: {
          p_song: string;
        };
        Returns: undefined;
      };
      complete_take_upload: {
        Args: {
          p_take: string;
        };
        Returns: undefined;
      };
      create_group_invite: {
        Args: {
          p_group: string;
        };
        Returns: string;
      };
      create_session: {
        Args: {
          p_song: string;
          p_version: number;
          p_count: number;
          p_name: string;
        };
        Returns: string;
      };
      finish_recording: {
        Args: {
          p_session: string;
          p_latency: number;
        };
        Returns: undefined;
      };
      join_group: {
        Args: {
          p_token: string;
        };
        Returns: string;
      };
      join_session: {
        Args: {
          p_session: string;
          p_name: string;
        };
        Returns: undefined;
      };
      leave_group: {
        Args: {
          p_group: string;
        };
        Returns: undefined;
      };
      leave_session: {
        Args: {
          p_session: string;
        };
        Returns: undefined;
      };
      list_group_members: {
        Args: {
          p_group: string;
        };
        Returns: {
            user_id: string;
            display_name: string;
            joined_at: string;
            is_owner: boolean;
          }[];
      };
      register_song: {
        Args: {
          p_group: string;
          p_title: string;
          p_artist: string;
          p_extension: string;
          p_size: number;
          p_digest: string;
          p_language: string;
        };
        Returns: {
            id: string;
            original_path: string;
          };
      };
      register_take: {
        Args: {
          p_id: string;
          p_session: string;
          p_line: string;
          p_samples: number;
          p_start: number;
          p_latency: number;
          p_bytes: number;
        };
        Returns: {
            upload_complete: boolean;
            storage_path: string;
          };
      };
      remove_group_member: {
        Args: {
          p_group: string;
          p_user: string;
        };
        Returns: undefined;
      };
      remove_take: {
        Args: {
          p_take: string;
        };
        Returns: undefined;
      };
      retry_mix: {
        Args: {
          p_session: string;
          p_cancel: boolean;
        };
        Returns: undefined;
      };
      retry_song: {
        Args: {
          p_song: string;
        };
        Returns: undefined;
      };
      revoke_group_invite: {
        Args: {
          p_group: string;
        };
        Returns: undefined;
      };
      save_chart: {
        Args: {
          p_song: string;
          p_version: number;
          p_chart: Json;
        };
        Returns: number;
      };
      schedule_reveal: {
        Args: {
          p_session: string;
        };
        Returns: string;
      };
      select_take: {
        Args: {
          p_take: string;
        };
        Returns: undefined;
      };
      server_clock: {
        Args: Record<PropertyKey, never>;
        Returns: number;
      };
      set_reveal_ready: {
        Args: {
          p_session: string;
          p_ready: boolean;
        };
        Returns: undefined;
      };
      set_session_ready: {
        Args: {
          p_session: string;
          p_ready: boolean;
          p_revision: number;
        };
        Returns: undefined;
      };
      shuffle_session_parts: {
        Args: {
          p_session: string;
        };
        Returns: undefined;
      };
      start_mix: {
        Args: {
          p_session: string;
          p_autotune: boolean;
          p_strength: number;
          p_preset: string;
          p_guide: boolean;
          p_allow_partial: boolean;
        };
        Returns: string;
      };
      start_session: {
        Args: {
          p_session: string;
        };
        Returns: undefined;
      };
    };
    Enums: { [_ in never]: never };
    CompositeTypes: { [_ in never]: never };
  };
};
